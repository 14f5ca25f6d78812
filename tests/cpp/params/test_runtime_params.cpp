// The runtime parameter store: defaults, the parameter file, environment
// overrides, changes with rules and callbacks, saving and loading, and the
// change log. Every test runs in its own temporary working directory.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "params/change_log.hpp"
#include "params/env_params.hpp"
#include "params/guarded.hpp"
#include "params/runtime_params.hpp"
#include "params_fixture.hpp"
#include "sys/atomic_write.hpp"
#include "sys/liveness.hpp"

namespace tavik {
namespace {

using test::read_file;
using test::write_file;
using Array = JsonValue::Array;
using Object = JsonValue::Object;

// The change log for the default parameter file lands in the logs folder beside the config folder,
// relative to the working directory.
const char* kLog = ".tavik/logs/param_changes.log";

// Builds a store the way a program starts one, from defaults, the parameter file and the
// environment. On failure the error is recorded and nullptr comes back.
std::unique_ptr<RuntimeParams> make_store() {
    auto r = RuntimeParams::create();
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? std::move(*r) : nullptr;
}

// Splits the change log into lines that keep their '\n', so line counts and whole-line comparisons
// include the terminator.
std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::string text = read_file(kLog);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

// The part of a log line after "[<time stamp>] ", the stamp checked
// against "[dddd-dd-dd dd:dd:dd] ".
std::string after_stamp(const std::string& line) {
    // 'd' matches any digit and every other character must match itself, so "[2025-03-07 14:05:09]
    // " passes. On a mismatch the whole line is returned, so the comparison after it fails and
    // shows the line.
    const std::string shape = "[dddd-dd-dd dd:dd:dd] ";
    bool ok = line.size() >= shape.size();
    for (size_t i = 0; ok && i < shape.size(); ++i)
        ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    EXPECT_TRUE(ok) << line;
    return ok ? line.substr(shape.size()) : line;
}

// ---- defaults -------------------------------------------------------------

using ParamsStore = test::InTempDir;

// Thirteen defaults come back in byte order of name. The type is checked besides the value, so 30
// must stay an unsigned integer and 1.0 a double.
TEST_F(ParamsStore, DefaultsInNameOrderWithTheirTypes) {
    const std::vector<std::pair<std::string, JsonValue>> expected = {
        {"acceleration_limit", 0.5}, {"camera_fps", 30},       {"collision_threshold", 0.5},
        {"emergency_stop_distance", 0.3}, {"lidar_rate", 10}, {"max_angular_speed", 1.0},
        {"max_memory_mb", 512},      {"max_speed", 1.0},      {"pid_kd", 0.05},
        {"pid_ki", 0.1},             {"pid_kp", 1.0},         {"sensor_timeout_ms", 1000},
        {"tick_rate", 30}};
    auto store = make_store();
    const auto all = store->get_all();
    ASSERT_EQ(all.size(), expected.size());
    size_t i = 0;
    for (const auto& [name, value] : all) {
        EXPECT_EQ(name, expected[i].first);
        EXPECT_EQ(value, expected[i].second) << name;
        EXPECT_EQ(value.type(), expected[i].second.type()) << name;
        ++i;
    }
    EXPECT_EQ(store->list_keys().front(), "acceleration_limit");
    EXPECT_EQ(store->list_keys().back(), "tick_rate");
    EXPECT_EQ(store->get_all().at("pid_kp").type(), JsonValue::Type::Double);
    EXPECT_EQ(store->get_all().at("tick_rate").type(), JsonValue::Type::Unsigned);
    // The default file path is relative, so every store follows the working directory.
    EXPECT_EQ(store->file_path(), std::filesystem::path(".tavik/config/params.yaml"));
    // Making a store creates neither the folders nor the log.
    EXPECT_FALSE(std::filesystem::exists(".tavik")) << "construction writes nothing";
}

// ---- environment ----------------------------------------------------------

struct EnvCase {
    std::string text;
    JsonValue value;
};
class EnvTyping : public ::testing::TestWithParam<EnvCase> {};

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST_P(EnvTyping, FirstRuleThatAcceptsTheWholeText) {
    // Each typing rule must take the whole text. The first rule that does decides the type;
    // otherwise the text stays a string.
    const JsonValue v = type_env_value(GetParam().text);
    // Compared as text, so that NaN matches NaN.
    EXPECT_EQ(to_compact_json(v), to_compact_json(GetParam().value)) << "'" << GetParam().text << "'";
    EXPECT_EQ(v.type(), GetParam().value.type());
}

// One past the int64 maximum no longer fits and becomes a double, and 1e999 overflows to infinity.
// A capitalised True, surrounding spaces, a bare or doubled sign, hex and digit separators all
// stay strings, as does the empty text.
INSTANTIATE_TEST_SUITE_P(
    Values, EnvTyping,
    ::testing::Values(EnvCase{"2", 2}, EnvCase{"+7", 7}, EnvCase{"-0", 0}, EnvCase{"-12", int64_t{-12}},
                      EnvCase{"9223372036854775807", std::numeric_limits<int64_t>::max()},
                      EnvCase{"9223372036854775808", 9223372036854775808.0}, EnvCase{"2.5", 2.5},
                      EnvCase{"1e3", 1000.0}, EnvCase{".5", 0.5}, EnvCase{"5.", 5.0}, EnvCase{"-1.5E-2", -0.015},
                      EnvCase{"inf", kInf}, EnvCase{"-Infinity", -kInf}, EnvCase{"NaN", std::nan("")},
                      EnvCase{"1e999", kInf}, EnvCase{"-1E999", -kInf}, EnvCase{"true", true}, EnvCase{"false", false},
                      EnvCase{"True", "True"}, EnvCase{" 5", " 5"}, EnvCase{"5 ", "5 "}, EnvCase{"+", "+"},
                      EnvCase{"-", "-"}, EnvCase{"++5", "++5"}, EnvCase{"0x10", "0x10"}, EnvCase{"1_000", "1_000"},
                      EnvCase{"", ""}, EnvCase{"fast", "fast"}));

// Everything after the TAVIK_PARAM_ prefix becomes the name, lower-cased. "Foo" and "FOO" both
// give "foo", and the value expected is that of the one set later. An empty rest gives the name
// "", and a non-ASCII capital is lower-cased too.
TEST_F(ParamsStore, EnvironmentOverridesByLowerCaseName) {
    ::setenv("TAVIK_PARAM_PID_KP", "2", 1);
    ::setenv("TAVIK_PARAM_Foo", "first", 1);
    ::setenv("TAVIK_PARAM_FOO", "last", 1);
    ::setenv("TAVIK_PARAM_", "empty name", 1);
    ::setenv("TAVIK_PARAM_\xc3\x84RGER", "umlaut", 1);
    ::setenv("TAVIK_PARAM_BAD", "\xff", 1);
    ::setenv("tavik_param_lower", "ignored", 1);
    auto store = make_store();
    ::unsetenv("tavik_param_lower");
    const auto all = store->get_all();
    // "2" is typed as an integer, by the same rules the typing cases above check.
    EXPECT_EQ(all.at("pid_kp"), JsonValue(2));
    EXPECT_EQ(all.at("foo"), JsonValue("last"));
    EXPECT_EQ(all.at(""), JsonValue("empty name"));
    EXPECT_EQ(all.at("\xc3\xa4rger"), JsonValue("umlaut"));
    EXPECT_FALSE(all.contains("bad")) << "a value that is not UTF-8 is skipped";
    // The prefix is matched case-sensitively, so a lower-case variable is not read.
    EXPECT_FALSE(all.contains("lower"));
}

// Names by full Unicode lower-casing, as Python's str.lower gives them.
struct NameCase {
    const char* rest;
    const char* name;
};
// Prints the input text in test output instead of a byte dump of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.rest; }
class EnvNames : public ::testing::TestWithParam<NameCase> {};

// Lower-casing can change the length and depends on neighbouring letters, so the whole name is
// compared byte for byte.
TEST_P(EnvNames, FullUnicodeLowerCase) { EXPECT_EQ(env_param_name(GetParam().rest), GetParam().name); }

INSTANTIATE_TEST_SUITE_P(
    Names, EnvNames,
    ::testing::Values(NameCase{"PID_KP", "pid_kp"}, NameCase{"", ""},
                      NameCase{"\xc4\xb0X", "i\xcc\x87x"},                             // İX: i, combining dot, x
                      NameCase{"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ: final sigma
                      NameCase{"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},                 // ΣΑ: sigma first
                      NameCase{"\xce\xa3", "\xcf\x83"},                                 // Σ alone
                      NameCase{"\xce\xa3\xce\xa3", "\xcf\x83\xcf\x82"},                 // ΣΣ
                      NameCase{"\xce\x91\xce\xa3_\xce\x92", "\xce\xb1\xcf\x82_\xce\xb2"},  // ΑΣ_Β: "_" ends the word
                      NameCase{"\xce\x91\xce\xa3'\xce\x92", "\xce\xb1\xcf\x83'\xce\xb2"},  // ΑΣ'Β: "'" is skipped
                      NameCase{"\xce\x91'\xce\xa3", "\xce\xb1'\xcf\x82"},                // Α'Σ
                      NameCase{"\xce\x91\xce\xa3\xcc\x81", "\xce\xb1\xcf\x82\xcc\x81"},  // ΑΣ + combining acute
                      NameCase{"\xc3\x84RGER", "\xc3\xa4rger"}, NameCase{"\xc7\x85", "\xc7\x86"}));  // ÄRGER, ǅ

// ---- parameter file -------------------------------------------------------

TEST_F(ParamsStore, EnvironmentBeatsFileAndFileBeatsDefaults) {
    // Three layers at once. pid_kp from the file overrides its default, max_speed from the file is
    // overridden by the environment, and extra is new, giving 13 defaults plus one, 14.
    write_file(kParamsFile, "pid_kp: 3\nmax_speed: 2.0\nextra: [1, two]\n");
    ::setenv("TAVIK_PARAM_MAX_SPEED", "4.5", 1);
    auto store = make_store();
    const auto all = store->get_all();
    EXPECT_EQ(all.at("pid_kp"), JsonValue(3));
    EXPECT_EQ(all.at("max_speed"), JsonValue(4.5));
    EXPECT_EQ(all.at("extra"), JsonValue(Array{1, "two"}));
    EXPECT_EQ(all.size(), 14u);
    // Building the store logs nothing, even though the file and the environment change values.
    EXPECT_FALSE(std::filesystem::exists(kLog)) << "construction logs no change";
}

TEST_F(ParamsStore, BlankOrCommentOnlyFileIsEmpty) {
    // An empty, whitespace-only or comment-only file means no entries, not a malformed file, so
    // the store holds exactly the defaults.
    for (const char* text : {"", "  \n\n\t \n", "# nothing here\n"}) {
        write_file(kParamsFile, text);
        auto store = make_store();
        EXPECT_EQ(store->get_all(), default_params()) << text;
    }
}

// The tail shared by every refusal to start. A file that exists but fails never falls back to
// defaults.
const std::string kRefuse = ". Refusing to start on built-in defaults \u2014 fix the file or remove it.";

TEST_F(ParamsStore, UnreadableFileRefusesToStart) {
    // The bad bytes start right after "pid_kp: ", which is 8 characters, so the error points at
    // column 9.
    write_file(kParamsFile, "pid_kp: \xff\xfe\n");
    auto r = RuntimeParams::create();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Invalid input: parameter file .tavik/config/params.yaml exists but could not "
                                     "be read: stream did not contain valid UTF-8 at line 1, column 9" + kRefuse);

    std::filesystem::remove(kParamsFile);
    // A directory in the file's place also counts as present but unreadable, with errno 21.
    std::filesystem::create_directory(kParamsFile);
    r = RuntimeParams::create();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Invalid input: parameter file .tavik/config/params.yaml exists but could not "
                                     "be read: Is a directory (os error 21)" + kRefuse);
}

// A FIFO with no writer would block an open for reading. The store refuses it as not a regular
// file instead.
TEST_F(ParamsStore, PipeInPlaceOfTheFileDoesNotHang) {
    // mkfifo makes no parent folders, so they are made first.
    std::filesystem::create_directories(".tavik/config");
    ASSERT_EQ(::mkfifo(kParamsFile, 0600), 0);
    auto r = RuntimeParams::create();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("could not be read: not a regular file"), std::string::npos);
}

TEST_F(ParamsStore, MalformedFileRefusesToStart) {
    const std::string prefix = "Invalid input: parameter file .tavik/config/params.yaml is malformed: ";
    // A top-level sequence is valid YAML but not a mapping of names, and an unclosed flow sequence
    // does not parse. Both are refused the same way.
    for (const char* text : {"- 1\n- 2\n", "a: [1,\n"}) {
        write_file(kParamsFile, text);
        auto r = RuntimeParams::create();
        ASSERT_FALSE(r.ok());
        const std::string msg = r.error().to_string();
        EXPECT_TRUE(msg.starts_with(prefix)) << msg;
        EXPECT_TRUE(msg.ends_with(kRefuse)) << msg;
    }
}

// A character YAML does not allow in a stream, wherever it stands, is refused
// at its line and column: never read as an escape or as the end of a value.
struct Forbidden {
    // The file's bytes, built with an explicit length where they hold a NUL.
    std::string text;
    // The expected position text, which ends the error before the refusal tail.
    std::string where;
};
class ForbiddenCharacter : public test::InTempDir, public ::testing::WithParamInterface<Forbidden> {};

// The same bytes are refused at start-up and again when loaded into a running store, with
// different wording. The load leaves the store without the name, so nothing from the file was
// applied.
TEST_P(ForbiddenCharacter, RefusesTheFileAtItsLine) {
    const Forbidden& c = GetParam();
    write_file(kParamsFile, c.text);
    auto r = RuntimeParams::create();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "Invalid input: parameter file .tavik/config/params.yaml is malformed: " + c.where + kRefuse);

    std::filesystem::remove(kParamsFile);
    write_file("extra.yaml", c.text);
    auto store = make_store();
    ASSERT_NE(store, nullptr);
    auto loaded = store->load_from_disk("extra.yaml");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().to_string(), "Serialization error: YAML error: parameter file extra.yaml is malformed: " +
                                              c.where + ". Nothing was read from it \u2014 fix the file.");
    EXPECT_FALSE(store->has("name"));
}

INSTANTIATE_TEST_SUITE_P(
    InAStream, ForbiddenCharacter,
    ::testing::Values(
        Forbidden{std::string("name: a\0nb\n", 11), "character U+0000 is not allowed in YAML at line 1, column 8"},
        Forbidden{std::string("name: a\0\0b\n", 11), "character U+0000 is not allowed in YAML at line 1, column 8"},
        Forbidden{std::string("a: 1\nname: \"ro\0ver\"\n", 20),
                  "character U+0000 is not allowed in YAML at line 2, column 10"},
        Forbidden{"name: 'x\x01'\n", "character U+0001 is not allowed in YAML at line 1, column 9"},
        Forbidden{"# note \x1b[2J\nname: 1\n", "character U+001B is not allowed in YAML at line 1, column 8"},
        Forbidden{"name: a\x7f\n", "character U+007F is not allowed in YAML at line 1, column 8"},
        Forbidden{"name: \xc3\xa9\xc2\x80\n", "character U+0080 is not allowed in YAML at line 1, column 8"},
        Forbidden{"\xEF\xBB\xBFname: \xef\xbf\xbf\n", "character U+FFFF is not allowed in YAML at line 1, column 7"},
        Forbidden{"name: a\x0b" "b\n", "character U+000B is not allowed in YAML at line 1, column 8"}));

TEST_F(ParamsStore, CharactersYamlAllowsStillRead) {
    // Tab, CR LF, NEL, no-break space and the rest of Unicode read as they are;
    // a NUL written as an escape reads as a NUL.
    write_file(kParamsFile, "a: \"x\ty\"\r\nb: \"\\0\"\nc: n\xc2\x85\xc2\xa0\xef\xbf\xbd\n");
    auto store = make_store();
    ASSERT_NE(store, nullptr);
    const ParamMap all = store->get_all();
    EXPECT_EQ(all.at("a"), JsonValue("x\ty"));
    // Built with a length of 1, because a one-character NUL string cannot come from a plain
    // literal.
    EXPECT_EQ(all.at("b"), JsonValue(std::string(1, '\0')));
    EXPECT_EQ(all.at("c"), JsonValue("n\xc2\x85\xc2\xa0\xef\xbf\xbd"));
}

TEST_F(ParamsStore, SymlinkedFileIsFollowedAndDanglingLinkIgnored) {
    write_file("elsewhere.yaml", "pid_kp: 7\n");
    std::filesystem::create_directories(".tavik/config");
    // The link text is relative to the link's own folder, so ../../elsewhere.yaml names the file
    // in the working directory.
    std::filesystem::create_symlink("../../elsewhere.yaml", kParamsFile);
    EXPECT_EQ(make_store()->get_all().at("pid_kp"), JsonValue(7));
    std::filesystem::remove("elsewhere.yaml");
    // Once its target is gone, the link counts as no file at all, and the store starts on defaults
    // rather than refusing.
    EXPECT_EQ(make_store()->get_all(), default_params());
}

// ---- changes --------------------------------------------------------------

TEST_F(ParamsStore, SetHasRemoveReset) {
    // remove returns the value it took out, or nullopt when the name is absent, and defaults can
    // be removed too. reset brings back exactly the defaults, dropping added names and restoring
    // removed ones.
    auto store = make_store();
    ASSERT_TRUE(store->set("mode", JsonValue("fast")).ok());
    EXPECT_TRUE(store->has("mode"));
    EXPECT_EQ(store->remove("mode"), JsonValue("fast"));
    EXPECT_FALSE(store->has("mode"));
    EXPECT_EQ(store->remove("mode"), std::nullopt);
    ASSERT_TRUE(store->remove("pid_kp").has_value());
    ASSERT_TRUE(store->set("other", JsonValue(1)).ok());
    ASSERT_TRUE(store->reset().ok());
    EXPECT_EQ(store->get_all(), default_params());
}

TEST_F(ParamsStore, SetRefusesWhatTheFileCouldNotHold) {
    auto store = make_store();
    JsonValue deep = Array{};
    // Starting from an empty array (one level), the loop wraps it kMaxParamNesting - 1 times. So
    // deep sits exactly at the limit and must still save and read back.
    for (size_t i = 1; i < kMaxParamNesting; ++i) deep = Array{std::move(deep)};
    ASSERT_TRUE(store->set("deep", deep).ok());
    ASSERT_TRUE(store->save_to_disk().ok());
    EXPECT_EQ(make_store()->get_all().at("deep"), deep);

    const auto lines = log_lines().size();
    // One more level is over the limit. It is refused before storing or logging, so the log keeps
    // the length it had.
    auto refused = store->set("deeper", JsonValue(Array{deep}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "Invalid input: Parameter 'deeper' nests deeper than 128 levels");
    EXPECT_FALSE(store->has("deeper"));
    EXPECT_EQ(log_lines().size(), lines);
}

TEST_F(ParamsStore, ReadOnlyAndRulesRefuseBeforeStoring) {
    auto store = make_store();
    // ParamMetadata takes the rules first and the read-only flag second.
    store->set_metadata("pid_kp", ParamMetadata{{}, true});
    store->set_metadata("max_speed", ParamMetadata{{rule::Range{0, 2}}, false});
    auto r = store->set("pid_kp", JsonValue(2.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Invalid input: Parameter 'pid_kp' is read-only");
    r = store->set("max_speed", JsonValue(3.0));
    ASSERT_FALSE(r.ok());
    // The value 3.0 is printed as 3 in the message.
    EXPECT_EQ(r.error().to_string(), "Invalid input: Parameter 'max_speed' value 3 is outside range [0, 2]");
    // Refused changes leave the values untouched and are never logged, so the log file is not even
    // created.
    EXPECT_EQ(store->get_all(), default_params());
    EXPECT_FALSE(std::filesystem::exists(kLog));
    EXPECT_TRUE(store->set("max_speed", JsonValue(1.5)).ok());
    ASSERT_TRUE(store->get_metadata("max_speed").has_value());
    // A name never given metadata has none, even though it has a value.
    EXPECT_FALSE(store->get_metadata("tick_rate").has_value());
}

TEST_F(ParamsStore, CallbacksRunInOrderAndFirstRejectionStops) {
    auto store = make_store();
    std::vector<std::string> calls;
    store->add_change_callback(std::make_shared<ChangeCallback>(
        [&](const std::string& key, const JsonValue* old_value, const JsonValue& v) -> std::optional<std::string> {
            calls.push_back("first " + key + " " + (old_value ? to_compact_json(*old_value) : "none") + " " +
                            to_compact_json(v));
            if (key == "pid_kp" && v == JsonValue(9.0)) return "too aggressive";
            return std::nullopt;
        }));
    store->add_change_callback(std::make_shared<ChangeCallback>(
        [&](const std::string& key, const JsonValue*, const JsonValue&) -> std::optional<std::string> {
            calls.push_back("second " + key);
            return std::nullopt;
        }));
    ASSERT_TRUE(store->set("pid_kp", JsonValue(2.5)).ok());
    ASSERT_TRUE(store->set("mode", JsonValue("x")).ok());
    auto r = store->set("pid_kp", JsonValue(9.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Invalid input: Parameter change rejected by callback: too aggressive");
    // Callbacks run in the order they were added. Because the first rejects 9.0, the second never
    // sees it; a new name shows as none.
    EXPECT_EQ(calls, (std::vector<std::string>{"first pid_kp 1.0 2.5", "second pid_kp", "first mode none \"x\"",
                                               "second mode", "first pid_kp 2.5 9.0"}));
    // A rejected change keeps the earlier value, and only the two accepted sets are logged.
    EXPECT_EQ(store->get_all().at("pid_kp"), JsonValue(2.5));
    EXPECT_EQ(log_lines().size(), 2u) << "a rejected change writes no line";
}

TEST_F(ParamsStore, CallbackMayAddCallbacksWithoutDeadlock) {
    auto store = make_store();
    int added = 0;
    store->add_change_callback(std::make_shared<ChangeCallback>(
        [&](const std::string&, const JsonValue*, const JsonValue&) -> std::optional<std::string> {
            // Adds a callback from inside one, so set must not hold, while callbacks run, a lock
            // that add_change_callback also takes.
            store->add_change_callback(std::make_shared<ChangeCallback>());
            ++added;
            return std::nullopt;
        }));
    EXPECT_TRUE(store->set("a", JsonValue(1)).ok());
    EXPECT_TRUE(store->set("b", JsonValue(2)).ok());
    // The original callback ran once for each set.
    EXPECT_EQ(added, 2);
}

TEST_F(ParamsStore, ConcurrentSetsFromManyThreads) {
    auto store = make_store();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread owns one key, w to z.
            const std::string key(1, static_cast<char>('w' + t));
            for (int i = 0; i < 50; ++i) {
                EXPECT_TRUE(store->set(key, JsonValue(i)).ok());
                (void)store->get_all();
            }
        });
    }
    for (auto& th : threads) th.join();
    // 13 defaults plus the four thread keys.
    EXPECT_EQ(store->get_all().size(), 17u);
    // 4 threads times 50 sets gives one line each. Every line must begin, after its stamp, with
    // its key and a colon, so no two writes interleaved.
    EXPECT_EQ(log_lines().size(), 200u) << "whole lines, none mixed";
    for (const auto& line : log_lines()) {
        const std::string rest = after_stamp(line);
        EXPECT_TRUE(rest.size() > 2 && rest[0] >= 'w' && rest[0] <= 'z' && rest[1] == ':') << line;
    }
}

// Threads change and read a store while the main thread forks: every child
// reads and changes the store it inherited at once.
TEST_F(ParamsStore, AForkChildUsesTheStoreWhateverTheParentsThreadsHeld) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    auto store = make_store();
    ASSERT_TRUE(store);
    store->set_file_path(std::nullopt);  // no change log: the threads change it without pause
    // Four busy threads keep using the store while the main thread forks 1000 times. Each child
    // must still set, read back and mark its own name read-only, returning 0; it returns 1 if the
    // set fails and 2 if the read-back is wrong.
    const test::ForkTally tally = test::fork_beside_busy_threads(
        4,
        [&](int t) {
            const std::string key(1, static_cast<char>('w' + t));
            (void)store->set(key, JsonValue(t));
            (void)store->get_all();
            (void)store->has("max_speed");
            store->set_metadata(key, ParamMetadata{});
            (void)store->get_metadata(key);
        },
        1000,
        [&] {
            if (!store->set("child", JsonValue(7)).ok()) return 1;
            store->set_metadata("child", ParamMetadata{{}, true});
            const ParamMap all = store->get_all();
            const auto it = all.find("child");
            return it != all.end() && it->second == JsonValue(7) && store->get_metadata("child")->read_only ? 0 : 2;
        });
    // Every fork must have finished, with none hung and none failed.
    EXPECT_EQ(tally.forks, 1000);
    EXPECT_EQ(tally.hung, 0);
    EXPECT_EQ(tally.failed, 0);
}

// ---- save and load --------------------------------------------------------

class SaveRoundTrip : public test::InTempDir, public ::testing::WithParamInterface<JsonValue> {};

TEST_P(SaveRoundTrip, NewStoreReadsTheSameValueAndType) {
    auto store = make_store();
    // The defaults come along too, so the whole map is compared.
    ASSERT_TRUE(store->set("value", GetParam()).ok());
    ASSERT_TRUE(store->save_to_disk().ok());
    auto again = make_store();
    EXPECT_EQ(again->get_all(), store->get_all()) << read_file(kParamsFile);
}

// Strings that look like numbers, booleans or null, and ones with a newline or ": ", must be
// written so they read back as strings. -0.0, the uint64 maximum and doubles near the ends of the
// range must keep their type and value.
INSTANTIATE_TEST_SUITE_P(
    Values, SaveRoundTrip,
    ::testing::Values(JsonValue(), JsonValue(true), JsonValue(1), JsonValue(1.0), JsonValue(-0.0),
                      JsonValue(int64_t{-5}), JsonValue(std::numeric_limits<uint64_t>::max()), JsonValue(1e300),
                      JsonValue(2.5e-8), JsonValue("1"), JsonValue("1.0"), JsonValue("true"), JsonValue("null"),
                      JsonValue("no"), JsonValue(""), JsonValue("two\nlines"), JsonValue("k: v"),
                      JsonValue(Array{}), JsonValue(Object{}),
                      JsonValue(Object{{"gains", Array{1.0, 2, "3"}}, {"nested", Object{{"x", JsonValue()}}}})));

// Each parameter becomes one "name: value" line in name order. Doubles keep their ".0", and
// nothing else is written.
TEST_F(ParamsStore, SaveWritesOneBlockEntryPerParameter) {
    auto store = make_store();
    ASSERT_TRUE(store->save_to_disk().ok());
    EXPECT_EQ(read_file(kParamsFile),
              "acceleration_limit: 0.5\ncamera_fps: 30\ncollision_threshold: 0.5\nemergency_stop_distance: 0.3\n"
              "lidar_rate: 10\nmax_angular_speed: 1.0\nmax_memory_mb: 512\nmax_speed: 1.0\npid_kd: 0.05\n"
              "pid_ki: 0.1\npid_kp: 1.0\nsensor_timeout_ms: 1000\ntick_rate: 30\n");
}

// What a save writes of a name a TAVIK_PARAM_* variable set: the file's own
// value (or the default) until the program itself changes the name.
struct EnvSaveCase {
    const char* variable;                                  // TAVIK_PARAM_<variable>=7.5
    std::function<void(RuntimeParams&)> program;           // what the program does
    std::optional<std::string> saved;                      // the name's line in the saved file
};
class SaveAfterEnvironment : public test::InTempDir, public ::testing::WithParamInterface<EnvSaveCase> {};

TEST_P(SaveAfterEnvironment, KeepsWhatTheProgramDidNotSet) {
    const auto& c = GetParam();
    // The file has its own max_speed and an extra. The environment then sets the chosen variable
    // to 7.5.
    write_file(kParamsFile, "max_speed: 0.8\nextra: 1\n");
    ::setenv((std::string("TAVIK_PARAM_") + c.variable).c_str(), "7.5", 1);
    auto store = make_store();
    c.program(*store);
    // A change of the program's own, so every save has something to write.
    ASSERT_TRUE(store->set("pid_kp", JsonValue(2.0)).ok());
    ASSERT_TRUE(store->save_to_disk().ok());
    const std::string saved = read_file(kParamsFile);
    EXPECT_NE(saved.find("pid_kp: 2.0\n"), std::string::npos) << saved;
    std::string name(c.variable);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // The leading newline anchors the match at a line start. None of the names checked sorts first
    // in the file, so none sits on its first line.
    const size_t at = saved.find("\n" + name + ":");
    if (!c.saved) {
        EXPECT_EQ(at, std::string::npos) << saved;
        return;
    }
    ASSERT_NE(at, std::string::npos) << saved;
    // The expected text is the whole line, without its newline.
    EXPECT_EQ(saved.substr(at + 1, saved.find('\n', at + 1) - at - 1), *c.saved);
}

// The environment's 7.5 is never written unless the program itself sets the name, and setting it
// to 7.5 counts. Removing extra leaves it out although the environment set it, and reset writes
// the default 1.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveAfterEnvironment,
    ::testing::Values(
        EnvSaveCase{"MAX_SPEED", [](RuntimeParams&) {}, "max_speed: 0.8"},         // the file's value
        EnvSaveCase{"TICK_RATE", [](RuntimeParams&) {}, "tick_rate: 30"},          // the default
        EnvSaveCase{"NEW_ONE", [](RuntimeParams&) {}, std::nullopt},               // neither had it
        EnvSaveCase{"MAX_SPEED", [](RuntimeParams& s) { (void)s.set("max_speed", JsonValue(7.5)); },
                    "max_speed: 7.5"},                                              // set, to the same value
        EnvSaveCase{"MAX_SPEED", [](RuntimeParams& s) { (void)s.set("max_speed", JsonValue(2.5)); },
                    "max_speed: 2.5"},
        EnvSaveCase{"EXTRA", [](RuntimeParams& s) { (void)s.remove("extra"); }, std::nullopt},
        EnvSaveCase{"MAX_SPEED", [](RuntimeParams& s) { (void)s.reset(); }, "max_speed: 1.0"}));

std::vector<std::string> directory_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    // Sorted, so the listing compares regardless of directory order.
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ParamsStore, SaveReplacesTheFileAtomically) {
    write_file(kParamsFile, "pid_kp: 3\n");
    ::chmod(kParamsFile, 0640);
    struct stat before {};
    ASSERT_EQ(::stat(kParamsFile, &before), 0);
    // A reader that opened the old file keeps seeing it whole.
    std::ifstream reader(kParamsFile);
    auto store = make_store();
    ASSERT_TRUE(store->set("pid_kp", JsonValue(4)).ok());
    ASSERT_TRUE(store->save_to_disk().ok());
    struct stat after {};
    ASSERT_EQ(::stat(kParamsFile, &after), 0);
    // A new inode shows the file was replaced by a new one, not rewritten in place.
    EXPECT_NE(before.st_ino, after.st_ino) << "written to a new file, not truncated in place";
    EXPECT_EQ(after.st_mode & 0777, 0640u) << "permissions kept";
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "pid_kp: 3\n");
    EXPECT_EQ(directory_entries(".tavik/config"), std::vector<std::string>{"params.yaml"}) << "no temporary left";
}

TEST_F(ParamsStore, FailedSaveLeavesTheOldFileAndNoTemporary) {
    auto store = make_store();
    // Points the store at a path where a non-empty directory stands, so the final replace cannot
    // succeed.
    store->set_file_path(std::filesystem::path("conf/params.yaml"));
    std::filesystem::create_directories("conf/params.yaml/occupied");
    auto r = store->save_to_disk();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TavikError::Kind::Io);
    // Only the blocking directory remains in conf, with no temporary file beside it.
    EXPECT_EQ(directory_entries("conf"), std::vector<std::string>{"params.yaml"});
    EXPECT_TRUE(std::filesystem::exists("conf/params.yaml/occupied"));
}

// ---- what a saver killed in its save left --------------------------------------

// The makers a temporary file beside the parameter file may name.
struct Makers {
    // Fields for temporary names: this process's namespace, pid and start stamp, and the pid and
    // stamp of an ended process.
    uint32_t pid_namespace;  // this process's
    pid_t self;
    uint32_t own_stamp;
    pid_t ended;             // a process that has ended, and its start stamp
    uint32_t ended_stamp;
};

// A child that ended, with the start stamp read while it lived.
std::pair<pid_t, uint32_t> ended_process() {
    // The pipe holds the child until the parent has read its start time. Closing both ends gives
    // the child end of file so it exits, and waitpid then reaps it, so the pid names an ended
    // process.
    int go[2];
    if (::pipe(go) != 0) return {0, 0};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // until the parent has read its start
        ::_exit(0);
    }
    // A failed fork gives a negative pid and a stamp of 0, and the test's check on the pid then
    // fails.
    const uint32_t stamp = child > 0 ? sys::start_stamp(sys::pid_start_time(child)) : 0;
    ::close(go[0]);
    ::close(go[1]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return {child, stamp};
}

// Builds names such as ".params.yaml.tmp.5.42.9.7": target, namespace, pid and start stamp, with a
// last field fixed at 7 here.
std::string temp_name(uint32_t pid_namespace, pid_t pid, uint32_t stamp, const char* target = "params.yaml") {
    return fmt::format(".{}.tmp.{}.{}.{}.7", target, pid_namespace, pid, stamp);
}

// A file (or a link, or a folder) under a temporary name beside the
// parameter file, and whether the next save removes it.
struct Leftover {
    const char* what;
    std::string (*name)(const Makers& m);
    // Which kind of entry the leftover is.
    char kind;  // 'f' a file, 'l' a link to a file outside, 'd' a folder
    // Whether the next save should take it away.
    bool removed;
};
class SaveAfterAKilledSaver : public test::InTempDir, public ::testing::WithParamInterface<Leftover> {};

TEST_P(SaveAfterAKilledSaver, RemovesOnlyTheFilesOfSaversThatEnded) {
    const Leftover& c = GetParam();
    // Telling an ended saver from a live one needs /proc to show this namespace's pids, so the
    // cases expecting removal are skipped without that.
    if (c.removed && !sys::proc_shows_own_pids()) GTEST_SKIP() << "/proc shows another pid namespace";
    const auto [ended, ended_stamp] = ended_process();
    ASSERT_GT(ended, 0);
    const Makers makers{sys::own_pid_namespace(), ::getpid(), sys::own_start_stamp(), ended, ended_stamp};
    ASSERT_NE(makers.pid_namespace, 0u);
    write_file(kParamsFile, "pid_kp: 3\n");
    // Must survive unchanged, whether a link to it is removed or left.
    write_file("outside.txt", "the user's\n");
    const std::filesystem::path left = std::filesystem::path(".tavik/config") / c.name(makers);
    if (c.kind == 'f') write_file(left, "pid_kp: 4\n");
    if (c.kind == 'l') std::filesystem::create_symlink(std::filesystem::absolute("outside.txt"), left);
    if (c.kind == 'd') std::filesystem::create_directory(left);

    auto store = make_store();
    ASSERT_TRUE(store->set("pid_kp", JsonValue(5)).ok());
    const auto saved = store->save_to_disk();
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    // symlink_status, so a leftover link counts as present without being followed.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(left)), !c.removed) << left;
    EXPECT_EQ(read_file("outside.txt"), "the user's\n");
    EXPECT_NE(read_file(kParamsFile).find("pid_kp: 5\n"), std::string::npos);
}

// Only a regular file is removed, and only with exactly this name form, in this process's own pid
// namespace, whose pid has ended or now belongs to a process with another start stamp. A stamp of
// 0 is removable only for an ended pid. Other namespaces, namespace 0, an older two-field name, a
// leading zero, an added suffix, another target's name, links and folders all stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveAfterAKilledSaver,
    ::testing::Values(
        Leftover{"of_an_ended_saver", [](const Makers& m) { return temp_name(m.pid_namespace, m.ended, m.ended_stamp); },
                 'f', true},
        Leftover{"of_an_ended_saver_whose_start_was_not_known",
                 [](const Makers& m) { return temp_name(m.pid_namespace, m.ended, 0); }, 'f', true},
        Leftover{"of_a_saver_whose_pid_another_process_has_now",
                 [](const Makers& m) { return temp_name(m.pid_namespace, m.self, m.own_stamp + 1); }, 'f', true},
        Leftover{"of_a_live_saver", [](const Makers& m) { return temp_name(m.pid_namespace, m.self, m.own_stamp); },
                 'f', false},
        Leftover{"of_a_live_saver_whose_start_was_not_known",
                 [](const Makers& m) { return temp_name(m.pid_namespace, m.self, 0); }, 'f', false},
        Leftover{"of_another_pid_namespace",
                 [](const Makers& m) { return temp_name(m.pid_namespace + 1, m.ended, m.ended_stamp); }, 'f', false},
        Leftover{"of_an_unknown_pid_namespace", [](const Makers& m) { return temp_name(0, m.ended, m.ended_stamp); },
                 'f', false},
        Leftover{"named_as_the_release_before_named_them",
                 [](const Makers& m) { return fmt::format(".params.yaml.tmp.{}.0", m.ended); }, 'f', false},
        Leftover{"with_a_leading_zero",
                 [](const Makers& m) {
                     return fmt::format(".params.yaml.tmp.{}.0{}.{}.7", m.pid_namespace, m.ended, m.ended_stamp);
                 },
                 'f', false},
        Leftover{"with_more_after_the_name",
                 [](const Makers& m) { return temp_name(m.pid_namespace, m.ended, m.ended_stamp) + ".bak"; }, 'f',
                 false},
        Leftover{"of_another_file",
                 [](const Makers& m) { return temp_name(m.pid_namespace, m.ended, m.ended_stamp, "other.yaml"); },
                 'f', false},
        Leftover{"a_link", [](const Makers& m) { return temp_name(m.pid_namespace, m.ended, m.ended_stamp); }, 'l',
                 false},
        Leftover{"a_folder", [](const Makers& m) { return temp_name(m.pid_namespace, m.ended, m.ended_stamp); }, 'd',
                 false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ParamsStore, SaveThroughASymlinkKeepsTheLink) {
    // Saves through an existing link.
    write_file("shared/params.yaml", "pid_kp: 3\n");
    std::filesystem::create_directories(".tavik/config");
    std::filesystem::create_symlink("../../shared/params.yaml", kParamsFile);
    auto store = make_store();
    ASSERT_TRUE(store->save_to_disk().ok());
    // The link stays a link and its target gets the saved content.
    EXPECT_TRUE(std::filesystem::is_symlink(kParamsFile));
    EXPECT_NE(read_file("shared/params.yaml").find("pid_kp: 3\n"), std::string::npos);
    // No temporary is left beside the target either.
    EXPECT_EQ(directory_entries("shared"), std::vector<std::string>{"params.yaml"});
}

// A link that names a file not there yet: the save makes the file where the
// link points (at the end of a chain of links) and keeps the link, as a
// write straight to the path would. `hops` are further links (path, what
// it names) the test lays first.
struct MadeCase {
    const char* what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> hops;
    const char* made;
};
class SaveThroughALinkToNoFileYet : public test::InTempDir, public ::testing::WithParamInterface<MadeCase> {};

TEST_P(SaveThroughALinkToNoFileYet, MakesTheFileWhereItPoints) {
    const MadeCase& c = GetParam();
    std::filesystem::create_directories(".tavik/config");
    std::filesystem::create_directories("shared");
    // Further links are laid first, so the chain exists before the parameter file's link is made.
    for (const auto& [path, names] : c.hops) std::filesystem::create_symlink(names, path);
    // A leading "/" marks a target made absolute under the working directory, keeping the test
    // inside it.
    const std::string target = c.target.starts_with("/") ? (std::filesystem::current_path() / c.target.substr(1)).string()
                                                        : c.target;
    std::filesystem::create_symlink(target, kParamsFile);
    auto store = make_store();
    ASSERT_NE(store, nullptr);
    auto saved = store->save_to_disk();
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    EXPECT_TRUE(std::filesystem::is_symlink(kParamsFile));
    // The link text itself is unchanged.
    EXPECT_EQ(std::filesystem::read_symlink(kParamsFile), target);
    // Checked with symlink_status, so the made path must be a real file, not another link.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(c.made))) << c.made;
    EXPECT_NE(read_file(c.made).find("pid_kp: "), std::string::npos);
    // Read back through the link.
    auto again = make_store();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->has("pid_kp"));
}

// Link targets covered: a file in another folder, one in the link's own folder, an absolute path,
// and one reached through a second link.
INSTANTIATE_TEST_SUITE_P(
    Links, SaveThroughALinkToNoFileYet,
    ::testing::Values(MadeCase{"into_another_folder", "../../shared/params.yaml", {}, "shared/params.yaml"},
                      MadeCase{"beside_itself", "real.yaml", {}, ".tavik/config/real.yaml"},
                      MadeCase{"absolute", "/shared/abs.yaml", {}, "shared/abs.yaml"},
                      MadeCase{"through_a_second_link", "../../hop.yaml", {{"hop.yaml", "shared/end.yaml"}},
                               "shared/end.yaml"}),
    [](const auto& info) { return std::string(info.param.what); });

// A link that leads where no file can be made (into a folder that is not
// there, round in a loop) is left as it is, and nothing is written: neither
// a new file where it points nor one in its place.
struct LinkCase {
    const char* what;
    const char* target;
    const char* why;
};
class SaveThroughABrokenLink : public test::InTempDir, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(SaveThroughABrokenLink, IsRefusedAndTheLinkStays) {
    const LinkCase& c = GetParam();
    std::filesystem::create_directories(".tavik/config");
    // A link into a missing folder fails with errno 2. A link named "params.yaml" names itself, a
    // loop that fails with errno 40.
    std::filesystem::create_symlink(c.target, kParamsFile);
    auto store = make_store();
    ASSERT_NE(store, nullptr);
    auto r = store->save_to_disk();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              fmt::format("IO error: .tavik/config/params.yaml is a symbolic link that leads to no file (it names "
                          "'{}': {}): nothing was written; create the file it names or remove the link",
                          c.target, c.why));
    EXPECT_TRUE(std::filesystem::is_symlink(kParamsFile));
    EXPECT_EQ(std::filesystem::read_symlink(kParamsFile), c.target);
    EXPECT_EQ(directory_entries(".tavik/config"), std::vector<std::string>{"params.yaml"});
    // Nothing was made where the first link points.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("gone")));
}

INSTANTIATE_TEST_SUITE_P(
    Links, SaveThroughABrokenLink,
    ::testing::Values(LinkCase{"into_a_missing_folder", "../../gone/params.yaml",
                               "No such file or directory (os error 2)"},
                      LinkCase{"loop", "params.yaml", "Too many levels of symbolic links (os error 40)"}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- saves of several programs ------------------------------------------------

// Two programs' stores of one parameter file, both made while it held
// "shared: 1" and "kept: 2": what each does, in order, and what the file
// holds at the end (none: the name is not there).
struct SharedSave {
    const char* name;
    // Runs the two stores' changes and saves, in order.
    void (*steps)(RuntimeParams& first, RuntimeParams& second);
    // The names to check in the file and the value each must have, or nullopt for absent.
    std::vector<std::pair<std::string, std::optional<JsonValue>>> file;
};

class SavesOfTwoStores : public ParamsStore, public ::testing::WithParamInterface<SharedSave> {};

TEST_P(SavesOfTwoStores, WriteEachOnesChangesOntoWhatTheFileHolds) {
    write_file(kParamsFile, "shared: 1\nkept: 2\n");
    // Both stores are made before either changes anything, so both start from shared: 1 and kept:
    // 2.
    auto first = make_store();
    auto second = make_store();
    ASSERT_TRUE(first && second);
    GetParam().steps(*first, *second);
    // A fresh store reads whatever the saves left in the file.
    auto read = make_store();
    ASSERT_TRUE(read);
    for (const auto& [name, value] : GetParam().file) {
        EXPECT_EQ(read->get(name), value) << name << " in\n" << read_file(kParamsFile);
    }
}

// ASSERT needs a function returning void, so saves go through this helper.
void save(RuntimeParams& store) { ASSERT_TRUE(store.save_to_disk().ok()); }

// Each save writes its own store's unsaved changes onto the file as it now is. A name set to the
// value it already had still overwrites, and a name only held is not written back. A change
// already saved is not written again, a remove takes the name out, and reset removes what the
// store had read and writes the defaults.
INSTANTIATE_TEST_SUITE_P(
    Cases, SavesOfTwoStores,
    ::testing::Values(
        SharedSave{"each_keeps_what_the_other_saved",
                   [](RuntimeParams& a, RuntimeParams& b) {
                       ASSERT_TRUE(a.set("a", JsonValue(1)).ok());
                       ASSERT_TRUE(b.set("b", JsonValue(2)).ok());
                       save(a);
                       save(b);
                   },
                   {{"a", JsonValue(1)}, {"b", JsonValue(2)}, {"shared", JsonValue(1)}, {"pid_kp", JsonValue(1.0)}}},
        SharedSave{"the_later_save_of_a_name_both_changed_wins",
                   [](RuntimeParams& a, RuntimeParams& b) {
                       ASSERT_TRUE(b.set("shared", JsonValue(20)).ok());
                       ASSERT_TRUE(a.set("shared", JsonValue(10)).ok());
                       save(b);
                       save(a);
                   },
                   {{"shared", JsonValue(10)}, {"kept", JsonValue(2)}}},
        SharedSave{"a_name_set_to_its_old_value_is_a_change",
                   [](RuntimeParams& a, RuntimeParams& b) {
                       ASSERT_TRUE(a.set("shared", JsonValue(5)).ok());
                       save(a);
                       ASSERT_TRUE(b.set("shared", JsonValue(1)).ok());
                       save(b);
                   },
                   {{"shared", JsonValue(1)}}},
        SharedSave{"a_name_changed_since_by_another_keeps_its_value",
                   [](RuntimeParams& a, RuntimeParams& b) {
                       ASSERT_TRUE(a.set("shared", JsonValue(5)).ok());
                       save(a);
                       ASSERT_TRUE(b.set("shared", JsonValue(6)).ok());
                       save(b);
                       ASSERT_TRUE(a.set("other", JsonValue(7)).ok());
                       save(a);  // its change of "shared" was saved already
                   },
                   {{"shared", JsonValue(6)}, {"other", JsonValue(7)}}},
        SharedSave{"a_removed_name_stays_out",
                   [](RuntimeParams& a, RuntimeParams& b) {
                       ASSERT_TRUE(a.remove("shared").has_value());
                       save(a);
                       ASSERT_TRUE(b.set("b", JsonValue(2)).ok());
                       save(b);  // it holds "shared", but did not change it
                   },
                   {{"shared", std::nullopt}, {"b", JsonValue(2)}, {"kept", JsonValue(2)}}},
        SharedSave{"a_name_removed_then_set_by_another_is_back",
                   [](RuntimeParams& a, RuntimeParams& b) {
                       ASSERT_TRUE(a.remove("shared").has_value());
                       save(a);
                       ASSERT_TRUE(b.set("shared", JsonValue(3)).ok());
                       save(b);
                   },
                   {{"shared", JsonValue(3)}}},
        SharedSave{"a_name_set_by_one_and_removed_by_the_later_save",
                   [](RuntimeParams& a, RuntimeParams& b) {
                       ASSERT_TRUE(a.set("shared", JsonValue(3)).ok());
                       ASSERT_TRUE(b.remove("shared").has_value());
                       save(a);
                       save(b);
                   },
                   {{"shared", std::nullopt}, {"kept", JsonValue(2)}}},
        SharedSave{"a_reset_takes_out_only_what_it_had",
                   [](RuntimeParams& a, RuntimeParams& b) {
                       ASSERT_TRUE(b.set("b", JsonValue(2)).ok());
                       ASSERT_TRUE(b.set("pid_kp", JsonValue(4.0)).ok());
                       save(b);
                       ASSERT_TRUE(a.reset().ok());
                       save(a);
                   },
                   {{"shared", std::nullopt}, {"kept", std::nullopt}, {"b", JsonValue(2)}, {"pid_kp", JsonValue(1.0)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Threads of one program set names of their own and save meanwhile: a
// change made while another thread's save writes stays the store's, and the
// next save writes it; none is lost from the store or the file.
TEST_F(ParamsStore, ChangesMadeWhileAnotherThreadSavesAreKept) {
    // Each thread sets 25 names of its own, removes the even ones and saves after each step, while
    // the other threads' saves run meanwhile.
    auto store = make_store();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i) {
                ASSERT_TRUE(store->set(fmt::format("t{}_{}", t, i), JsonValue(i)).ok());
                if (i % 2 == 0) ASSERT_TRUE(store->remove(fmt::format("t{}_{}", t, i)).has_value());
                ASSERT_TRUE(store->save_to_disk().ok());
            }
        });
    }
    for (auto& th : threads) th.join();
    auto read = make_store();
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 25; ++i) {
            const std::string name = fmt::format("t{}_{}", t, i);
            // Odd names stay with their value and even ones are gone, both in the store and in the
            // file a new store reads.
            const std::optional<JsonValue> expected = i % 2 == 0 ? std::nullopt : std::optional(JsonValue(i));
            EXPECT_EQ(store->get(name), expected) << name;
            EXPECT_EQ(read->get(name), expected) << name;
        }
    }
}

// A file the store never read (another path, or the same path from another
// working directory) gets all the store holds that it lacks, and the store
// keeps all it held besides what that file holds.
TEST_F(ParamsStore, ASaveToAFileTheStoreNeverReadWritesAllItHolds) {
    // With by_path the store is pointed at another file. Otherwise the same relative path is used
    // from a subfolder, so it names another file.
    for (const bool by_path : {true, false}) {
        write_file(kParamsFile, "victim: 1\n");
        auto store = make_store();
        const std::filesystem::path other = by_path ? "other/params.yaml" : std::filesystem::path("sub") / kParamsFile;
        write_file(other, "theirs: 2\n");
        if (by_path) store->set_file_path(other);
        if (!by_path) std::filesystem::current_path("sub");
        ASSERT_TRUE(store->set("x", JsonValue(3)).ok());
        save(*store);
        // Back to the top folder, so the reads below and the next round use the original paths.
        if (!by_path) std::filesystem::current_path("..");
        // The store's own names (victim, x, pid_kp) and the other file's theirs end up in both the
        // file and the store.
        for (const char* name : {"victim", "theirs", "x", "pid_kp"}) {
            EXPECT_NE(read_file(other).find(std::string(name) + ": "), std::string::npos) << name << by_path;
            EXPECT_TRUE(store->has(name)) << name << by_path;
        }
        // The file the store read is untouched.
        EXPECT_EQ(read_file(kParamsFile), "victim: 1\n");
    }
}

// Where both changed a name, the change log holds both changes.
TEST_F(ParamsStore, TheChangeLogShowsTheChangesOfBothSavers) {
    // Both stores set k from nothing. Each logs its own change with (none) as the old value, and
    // the file keeps the later save's 2.
    auto first = make_store();
    auto second = make_store();
    ASSERT_TRUE(first->set("k", JsonValue(1)).ok());
    ASSERT_TRUE(second->set("k", JsonValue(2)).ok());
    save(*first);
    save(*second);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_stamp(lines[0]), "k: (none) -> 1\n");
    EXPECT_EQ(after_stamp(lines[1]), "k: (none) -> 2\n");
    EXPECT_EQ(make_store()->get("k"), JsonValue(2));
}

// A save waits while another holds the file (here a hold of the test's
// own), then writes onto what that one wrote.
TEST_F(ParamsStore, ASaveWaitsForAnotherHoldingTheFile) {
    auto store = make_store();
    ASSERT_TRUE(store->set("mine", JsonValue(1)).ok());
    // Written after the store was made, so theirs is not in the store's view.
    write_file(kParamsFile, "theirs: 1\n");
    std::optional<sys::FileUpdateLock> held;
    {
        // A zero wait: the test takes the lock at once or fails.
        auto taken = sys::lock_for_update(kParamsFile, std::chrono::milliseconds(0));
        ASSERT_TRUE(taken.ok()) << taken.error().to_string();
        held.emplace(std::move(taken).value());
    }
    std::atomic<bool> done{false};
    TResult<void> saved;
    std::thread saver([&] {
        saved = store->save_to_disk();
        done = true;
    });
    // After 100 ms the saver should still be waiting on the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    // Replaced through the held lock, so once the saver gets the lock it must read theirs: 2.
    EXPECT_TRUE(held->replace("theirs: 2\n").ok());
    held.reset();
    saver.join();
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    auto read = make_store();
    EXPECT_EQ(read->get("theirs"), JsonValue(2));
    EXPECT_EQ(read->get("mine"), JsonValue(1));
    // No temporary is left by either writer.
    EXPECT_EQ(directory_entries(".tavik/config"), std::vector<std::string>{"params.yaml"});
}

// A FIFO in the file's place is refused and left alone; a file that does
// not parse is not saved over.
TEST_F(ParamsStore, ASaveOverAFifoOrAFileThatDoesNotParseIsRefused) {
    auto store = make_store();
    std::filesystem::create_directories(".tavik/config");
    ASSERT_EQ(::mkfifo(kParamsFile, 0600), 0);
    auto r = store->save_to_disk();
    ASSERT_FALSE(r.ok());
    // A FIFO is refused before any write and stays in place.
    EXPECT_EQ(r.error().to_string(), "IO error: Parameter file .tavik/config/params.yaml is a FIFO, not a regular "
                                     "file; refusing to use it");
    EXPECT_TRUE(std::filesystem::is_fifo(kParamsFile));
    std::filesystem::remove(kParamsFile);
    write_file(kParamsFile, "a: [1,\n");
    r = store->save_to_disk();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("parameter file .tavik/config/params.yaml is malformed: "), std::string::npos)
        << r.error().to_string();
    // A file that does not parse is neither merged nor overwritten.
    EXPECT_NE(r.error().to_string().find("Nothing was saved"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(read_file(kParamsFile), "a: [1,\n");
}

TEST_F(ParamsStore, SaveFailsWhenTheDirectoryCannotBeMade) {
    // A plain file where the .tavik folder belongs makes the config folder impossible to create.
    write_file(".tavik", "a file where a directory belongs");
    auto r = make_store()->save_to_disk();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TavikError::Kind::Io);
}

TEST_F(ParamsStore, LoadAppliesEntriesInNameOrderThroughSet) {
    auto store = make_store();
    // A missing file loads as nothing, not as an error.
    EXPECT_TRUE(store->load_from_disk("missing.yaml").ok());
    EXPECT_EQ(store->get_all(), default_params());

    // A limit on c only. The file's entries then go through set one by one, in name order a, b, c,
    // d.
    store->set_metadata("c", ParamMetadata{{rule::MaxValue{10}}, false});
    write_file("more.yaml", "d: 4\nc: 30\na: 1\nb: 2\n");
    auto r = store->load_from_disk("more.yaml");
    ASSERT_FALSE(r.ok());
    // c fails its rule and loading stops there: a and b stay applied, and d is never reached.
    EXPECT_EQ(r.error().to_string(), "Invalid input: Parameter 'c' value 30 exceeds maximum 10");
    const auto all = store->get_all();
    EXPECT_TRUE(all.contains("a") && all.contains("b"));
    EXPECT_FALSE(all.contains("c") || all.contains("d"));
    // Only the two applied changes are logged.
    ASSERT_EQ(log_lines().size(), 2u);
    EXPECT_EQ(after_stamp(log_lines()[0]), "a: (none) -> 1\n");
}

TEST_F(ParamsStore, LoadErrorsByKind) {
    auto store = make_store();
    write_file("blank.yaml", " \n");
    // A blank file loads as no entries.
    EXPECT_TRUE(store->load_from_disk("blank.yaml").ok());

    // A YAML error (TypeError in Python) saying, as construction does, that
    // the file is malformed.
    write_file("bad.yaml", "- 1\n");
    auto r = store->load_from_disk("bad.yaml");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TavikError::Kind::Serialization);
    EXPECT_TRUE(r.error().to_string().starts_with("Serialization error: YAML error: parameter file bad.yaml is "
                                                  "malformed: "))
        << r.error().to_string();

    std::filesystem::create_directory("dir.yaml");
    r = store->load_from_disk("dir.yaml");
    ASSERT_FALSE(r.ok());
    // Reading a directory is an IO error with errno 21.
    EXPECT_EQ(r.error().to_string(), "IO error: dir.yaml: Is a directory (os error 21)");
}

TEST_F(ParamsStore, BillionLaughsFileIsRefused) {
    // Each of b to j lists ten aliases of the one before. So f alone would expand to 10^6 values
    // and j to 10^10, past the 100000-value limit the message reports.
    std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'j'; ++c) {
        doc += std::string(1, c) + ": &" + c + " [";
        // No comma before the first alias.
        for (int k = 0; k < 10; ++k) doc += std::string(k ? ", *" : "*") + static_cast<char>(c - 1);
        doc += "]\n";
    }
    write_file(kParamsFile, doc);
    auto r = RuntimeParams::create();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("is malformed: aliases expand to more than 100000 values"),
              std::string::npos)
        << r.error().to_string();
}

// ---- change log -----------------------------------------------------------

TEST_F(ParamsStore, ChangeLogLines) {
    auto store = make_store();
    ASSERT_TRUE(store->set("pid_kp", JsonValue(2.5)).ok());
    ASSERT_TRUE(store->set("mode", JsonValue("fast")).ok());
    // Setting the same value again is still a change, and it is still logged.
    ASSERT_TRUE(store->set("mode", JsonValue("fast")).ok());
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    // Old and new values are compact JSON: the default double prints as 1.0, strings are quoted,
    // and a new name shows (none).
    EXPECT_EQ(after_stamp(lines[0]), "pid_kp: 1.0 -> 2.5\n");
    EXPECT_EQ(after_stamp(lines[1]), "mode: (none) -> \"fast\"\n");
    EXPECT_EQ(after_stamp(lines[2]), "mode: \"fast\" -> \"fast\"\n");
}

TEST_F(ParamsStore, ResetLogsEveryDefaultAsNew) {
    auto store = make_store();
    // Reset logs each of the 13 defaults as a new name, with (none) as its old value.
    ASSERT_TRUE(store->reset().ok());
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(after_stamp(lines.front()), "acceleration_limit: (none) -> 0.5\n");
    EXPECT_EQ(after_stamp(lines.back()), "tick_rate: (none) -> 30\n");
}

TEST_F(ParamsStore, KeyWithControlCharactersCannotForgeLines) {
    auto store = make_store();
    // A key holding a newline and a fake stamp is written with the newline escaped as \n. The log
    // keeps one line, and after_stamp sees the real stamp.
    ASSERT_TRUE(store->set("evil\n[2020-01-01 00:00:00] pid_kp", JsonValue(1)).ok());
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(after_stamp(lines[0]), "evil\\n[2020-01-01 00:00:00] pid_kp: (none) -> 1\n");
}

TEST_F(ParamsStore, ChangeLogFailureNeverFailsTheChange) {
    // Nothing under .tavik can be created, so writing the log fails.
    write_file(".tavik", "a file where a directory belongs");
    auto store = make_store();
    // The change still succeeds and is stored.
    EXPECT_TRUE(store->set("pid_kp", JsonValue(2.5)).ok());
    EXPECT_EQ(store->get_all().at("pid_kp"), JsonValue(2.5));
    // With no file path there is no log at all, and set still succeeds.
    store->set_file_path(std::nullopt);
    EXPECT_TRUE(store->set("pid_kp", JsonValue(3.5)).ok());
}

struct LineCase {
    std::string key;
    std::optional<JsonValue> old_value;
    JsonValue new_value;
    std::string text;
};
class ChangeLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ChangeLine, Format) {
    const auto& c = GetParam();
    // Any time will do, since only the stamp's shape is checked.
    const std::string line =
        format_change_line(std::time(nullptr), c.key, c.old_value ? &*c.old_value : nullptr, c.new_value);
    EXPECT_EQ(after_stamp(line), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ChangeLine,
    ::testing::Values(LineCase{"pid_kp", JsonValue(1.0), JsonValue(2.5), "pid_kp: 1.0 -> 2.5\n"},
                      LineCase{"mode", std::nullopt, JsonValue("fast"), "mode: (none) -> \"fast\"\n"},
                      LineCase{"m", JsonValue(), JsonValue(Object{{"b", Array{1, true}}, {"a", "x\ny"}}),
                               "m: null -> {\"a\":\"x\\ny\",\"b\":[1,true]}\n"},
                      LineCase{"a\tb\r\x1b[31m", JsonValue(1), JsonValue(2), "a\\tb\\r\\u001b[31m: 1 -> 2\n"},
                      LineCase{"back\\slash", JsonValue(1), JsonValue(2), "back\\\\slash: 1 -> 2\n"},
                      LineCase{"nel\xc2\x85x caf\xc3\xa9", JsonValue(1), JsonValue(2), "nel\\u0085x caf\xc3\xa9: 1 -> 2\n"}));

TEST(ChangeLineStamp, LocalTimeWithoutFraction) {
    std::tm t{};
    t.tm_year = 2025 - 1900;
    // tm_mon counts from 0, so 2 is March; tm_year counts from 1900.
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    // -1 lets mktime decide daylight saving. The line is formatted in local time, so the same
    // clock fields come back.
    t.tm_isdst = -1;
    const std::time_t when = std::mktime(&t);
    EXPECT_EQ(format_change_line(when, "k", nullptr, JsonValue(1)), "[2025-03-07 14:05:09] k: (none) -> 1\n");
}

class LogPath : public ::testing::TestWithParam<std::pair<std::string, std::optional<std::string>>> {};

TEST_P(LogPath, BesideTheParameterFilesDirectory) {
    // The log goes in a logs folder beside the parameter file's folder: conf/p.yaml gives
    // logs/param_changes.log. A file with no folder, or one at the root, gets logs beside itself,
    // and "/" and "" give no path.
    const auto p = change_log_path(GetParam().first);
    if (!GetParam().second) {
        EXPECT_FALSE(p.has_value());
        return;
    }
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->string(), *GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LogPath,
    ::testing::Values(std::pair{std::string(".tavik/config/params.yaml"),
                                std::optional<std::string>(".tavik/logs/param_changes.log")},
                      std::pair{std::string("/etc/robot/conf/p.yaml"),
                                std::optional<std::string>("/etc/robot/logs/param_changes.log")},
                      std::pair{std::string("conf/p.yaml"), std::optional<std::string>("logs/param_changes.log")},
                      std::pair{std::string("p.yaml"), std::optional<std::string>("logs/param_changes.log")},
                      std::pair{std::string("/p.yaml"), std::optional<std::string>("/logs/param_changes.log")},
                      std::pair{std::string("/"), std::optional<std::string>()},
                      std::pair{std::string(""), std::optional<std::string>()}));

// ---- the guarded value ----------------------------------------------------

TEST(Guarded, WriterThatThrowsPoisonsForGood) {
    Guarded<std::vector<int>> g;
    {
        // A read guard released normally does not poison.
        auto r = g.read();
        EXPECT_FALSE(r.poisoned());
    }
    try {
        auto r = g.read();
        // An exception while only a reader holds the value leaves it unpoisoned.
        throw std::runtime_error("reader fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(g.poisoned()) << "a reader cannot poison";
    try {
        auto w = g.write();
        w->push_back(1);
        // A write guard unwound by an exception poisons the value, since it may hold a half-made
        // change.
        throw std::runtime_error("writer fails half way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(g.poisoned());
    // Writing is still allowed after poisoning. The guard reports it, and the partial push_back is
    // visible.
    auto w = g.write();
    EXPECT_TRUE(w.poisoned());
    EXPECT_EQ(w->size(), 1u);
}

}  // namespace
}  // namespace tavik
