// The project manifest: discovery from the working directory upward, the
// robot name, driver entries, and the typed reads of their parameters.
#include <gtest/gtest.h>

#include "params/manifest.hpp"
#include "params_fixture.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// The whole text a failed search gives. robot_name() is checked against it too, so a failed search
// reaches that caller with its message unchanged.
const std::string kNotFound =
    "Configuration error: tavik.toml not found in current directory or parents. Run this command from a tavik "
    "project directory, or use tavik.hardware.load_from() with an explicit path.";

// Fixture helpers that move the working directory below the temporary directory, and that parse a
// manifest written in whichever directory is current.
class Manifest : public test::InTempDir {
protected:
    // A working directory `depth` levels below the temporary directory.
    fs::path descend(int depth) {
        // Built afresh from dir() on each call, so descend(2) gives dir()/d0/d1 whatever depth an
        // earlier call reached.
        fs::path p = dir();
        // g++ 12 reports "literal" + std::string as an overlapping copy when optimising: a false -Wrestrict.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        for (int i = 0; i < depth; ++i) p /= "d" + std::to_string(i);
#pragma GCC diagnostic pop
        // The directories must exist before current_path changes into them, because changing into
        // a missing one throws.
        fs::create_directories(p);
        fs::current_path(p);
        return p;
    }

    // Writes and parses tavik.toml relative to the current directory. On failure it records the
    // error and returns an empty list, so the test's own checks still run and report.
    std::vector<DriverEntry> entries(const std::string& toml) {
        write_file("tavik.toml", toml);
        auto r = load_config_entries("tavik.toml");
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        return r.ok() ? *r : std::vector<DriverEntry>{};
    }
};

// ---- discovery ------------------------------------------------------------

TEST_F(Manifest, FoundTwoLevelsUpAsAnAbsolutePath) {
    // The manifest sits at the top. After descend(2) the search has to climb from d1 through d0 to
    // dir() to reach it.
    write_file(dir() / "tavik.toml", "[robot]\nname = \"rover\"\n");
    descend(2);
    auto r = find_manifest();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r->is_absolute());
    // Both sides go through canonical(), so the same file reached by differently spelled paths
    // counts as equal.
    EXPECT_EQ(fs::canonical(*r), fs::canonical(dir() / "tavik.toml"));
    // With no argument, the name comes from the manifest that the same upward search finds.
    auto name = robot_name();
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, std::optional<std::string>("rover"));
}

// Ten directories means the working directory and nine above it. At depth 9 the manifest is in the
// tenth and is found. At depth 10, rebuilt from dir() and not from d8, it is in the eleventh and
// the search stops short.
TEST_F(Manifest, SearchCoversTenDirectories) {
    write_file(dir() / "tavik.toml", "");
    descend(9);
    EXPECT_TRUE(find_manifest().ok()) << "nine levels up is the tenth directory";
    descend(10);
    auto r = find_manifest();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), kNotFound);
    // The not-found error carries no separate help. Its advice is part of the message itself.
    EXPECT_FALSE(r.error().help().has_value());
    auto name = robot_name();
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().to_string(), kNotFound);
}

TEST_F(Manifest, NearestManifestWinsAndADirectoryCounts) {
    write_file(dir() / "tavik.toml", "");
    // A directory named tavik.toml sits one level closer than the real file. The search stops at
    // the first entry with that name, whatever kind it is, and only reading it fails.
    fs::create_directories(dir() / "d0" / "tavik.toml");
    descend(1);
    auto r = find_manifest();
    ASSERT_TRUE(r.ok());
    // The comparison is exact: the path found is the current directory joined with the file name,
    // not canonicalised.
    EXPECT_EQ(*r, fs::current_path() / "tavik.toml");
    auto name = robot_name_from(*r);
    ASSERT_FALSE(name.ok());
    // The read failure names the path and the OS message with its errno, here 21 for a directory.
    EXPECT_EQ(name.error().to_string(),
              "Configuration error: failed to read " + r->string() + ": Is a directory (os error 21)");
}

TEST_F(Manifest, UnreadableWorkingDirectory) {
    const fs::path gone = descend(1);
    // Removing the working directory while it is current makes getting the current directory fail,
    // and the search reports that instead of looking. Only the prefix is pinned because the OS
    // text follows.
    fs::remove(gone);
    auto r = find_manifest();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().to_string().starts_with("Configuration error: failed to get current directory: "))
        << r.error().to_string();
}

// ---- robot name -----------------------------------------------------------

struct NameCase {
    std::string toml;
    // The expected name, or nullopt where the manifest parses but holds no string name under
    // [robot].
    std::optional<std::string> name;
};
class RobotName : public test::InTempDir, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RobotName, FromManifest) {
    write_file("m/tavik.toml", GetParam().toml);
    auto r = robot_name_from("m/tavik.toml");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, GetParam().name);
}

// A string name is read. A non-string name, a [robot] table without name, robot as a plain key, a
// name in another table and an empty file all read as no name rather than as an error.
INSTANTIATE_TEST_SUITE_P(
    Manifests, RobotName,
    ::testing::Values(NameCase{"[robot]\nname = \"rover\"\n", "rover"}, NameCase{"[robot]\nname = 42\n", std::nullopt},
                      NameCase{"[robot]\nmodel = \"x\"\n", std::nullopt}, NameCase{"robot = \"rover\"\n", std::nullopt},
                      NameCase{"[other]\nname = \"x\"\n", std::nullopt}, NameCase{"", std::nullopt}));

TEST_F(Manifest, ReadAndParseFailures) {
    auto r = robot_name_from("missing.toml");
    ASSERT_FALSE(r.ok());
    // A missing file is a read error carrying the path as given and errno 2.
    EXPECT_EQ(r.error().to_string(),
              "Configuration error: failed to read missing.toml: No such file or directory (os error 2)");

    // An unclosed table header is a parse error, reported with the line it is on.
    write_file("bad.toml", "[robot\nname = 1\n");
    auto e = load_config_entries("bad.toml");
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().to_string().starts_with("Configuration error: failed to parse bad.toml: "))
        << e.error().to_string();
    EXPECT_NE(e.error().to_string().find("line 1"), std::string::npos) << e.error().to_string();

    // A byte that is not valid UTF-8 fails at reading, before any parse. It is column 12 because
    // the 11 characters `name = "caf` come first.
    write_file("latin1.toml", "name = \"caf\xe9\"\n");
    e = load_config_entries("latin1.toml");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().to_string(),
              "Configuration error: failed to read latin1.toml: stream did not contain valid UTF-8 at line 1, "
              "column 12");
}

// A character TOML does not allow (a control character but tab, a lone
// carriage return) is refused where it stands: in a value, a key or a comment.
class ManifestCharacter : public Manifest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ManifestCharacter, RefusedAtItsLine) {
    write_file("odd.toml", GetParam());
    auto e = load_config_entries("odd.toml");
    ASSERT_FALSE(e.ok());
    const std::string text = e.error().to_string();
    EXPECT_TRUE(text.starts_with("Configuration error: failed to parse odd.toml: ")) << text;
    EXPECT_NE(text.find(" at line 3, column "), std::string::npos) << text;
}

// The first string is built with its length, 43, so the NUL inside it is kept. The pointer-only
// constructor would end the text at that byte.
INSTANTIATE_TEST_SUITE_P(InAManifest, ManifestCharacter,
                         ::testing::Values(std::string("[hardware.a]\nuse = \"x\"\nport = \"/dev/tty\0X\"\n", 43),
                                           std::string("[hardware.a]\nuse = \"x\"\n# note \x1b[2J\n"),
                                           std::string("[hardware.a]\nuse = \"x\"\n\"k\x01\" = 1\n"),
                                           std::string("[hardware.a]\nuse = \"x\"\nv = '''a\x7f'''\n"),
                                           std::string("[hardware.a]\nuse = \"x\"\nv = \"a\rb\"\n")));

// ---- driver entries -------------------------------------------------------

TEST_F(Manifest, EntriesInByteOrderWithTheirSources) {
    // Names come back in byte order, so "Beta" precedes "alpha". Source is use when it is a
    // string, else package (Beta's use is 3); a string use beats package (alpha). exec gets an
    // "exec:" prefix, while pip, mirel, node and conan give their own value. An entry with none of
    // these (no_source) and a non-table key under [hardware] (plain) give no entry.
    const auto list = entries(R"(
[hardware.zeta]
use = "lidar"
[hardware.alpha]
use = "cam"
package = "other"
[hardware.Beta]
use = 3
package = "cam_pkg"
[hardware.exec_only]
exec = "./run.sh"
[hardware.mirel]
mirel = "m"
[hardware.node]
node = "n"
[hardware.pip]
pip = "p"
[hardware.registry]
conan = "c"
[hardware.no_source]
port = "/dev/ttyUSB0"
[hardware]
plain = 5
)");
    // Name and source pairs, in the order the list returned them.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : list) got.emplace_back(e.name, e.source);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Beta", "cam_pkg"},
                                                                      {"alpha", "cam"},
                                                                      {"exec_only", "exec:./run.sh"},
                                                                      {"mirel", "m"},
                                                                      {"node", "n"},
                                                                      {"pip", "p"},
                                                                      {"registry", "c"},
                                                                      {"zeta", "lidar"}}));
}

// Every key naming a source or how the driver runs is dropped from the parameters, leaving only
// port and baud. use still sets the source, though pip, mirel, node, exec, package and conan are
// present too.
TEST_F(Manifest, ReservedKeysNeverBecomeParameters) {
    const auto list = entries(R"(
[hardware.lidar]
use = "lidar"
port = "/dev/ttyUSB0"
baud = 115200
sim = true
args = ["--fast"]
source = "x"
simulated = false
pip = "p"
mirel = "m"
node = "n"
exec = "e"
package = "k"
conan = "c"
)");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].source, "lidar");
    auto keys = list[0].params.keys();
    // Sorted, because the order of keys() is not what is checked.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"baud", "port"}));
}

// [hardware] wins over [drivers] when both are tables. [drivers] is read only when [hardware] is
// absent, not when it holds a non-table value. No driver table gives an empty list.
TEST_F(Manifest, DriverTableChoice) {
    EXPECT_EQ(entries("[hardware.a]\nuse = \"x\"\n[drivers.b]\nuse = \"y\"\n").at(0).name, "a");
    EXPECT_EQ(entries("[hardware.a]\nuse = \"x\"\n[drivers.b]\nuse = \"y\"\n").size(), 1u);
    EXPECT_EQ(entries("[drivers.b]\nuse = \"y\"\n").at(0).name, "b");
    EXPECT_TRUE(entries("hardware = 5\n[drivers.b]\nuse = \"y\"\n").empty());
    EXPECT_TRUE(entries("[robot]\nname = \"r\"\n").empty());
    EXPECT_TRUE(entries("").empty());
}

// Nine keys less use leave eight parameters. Both the offset date-time and the local date come
// back as DateTime, and the inline table is compared whole.
TEST_F(Manifest, EveryParameterTypeIsKept) {
    const auto list = entries(R"(
[hardware.cam]
use = "camera"
name = "front"
rate = 10.5
count = 3
on = true
when = 1979-05-27T07:32:00Z
day = 1979-05-27
ids = [1, 2, 3]
calib = { fx = 500.0 }
)");
    ASSERT_EQ(list.size(), 1u);
    const NodeParams& p = list[0].params;
    EXPECT_EQ(p.size(), 8u);
    EXPECT_EQ(p.find("name")->type(), TomlValue::Type::String);
    EXPECT_EQ(p.find("rate")->type(), TomlValue::Type::Float);
    EXPECT_EQ(p.find("count")->type(), TomlValue::Type::Integer);
    EXPECT_EQ(p.find("on")->type(), TomlValue::Type::Boolean);
    EXPECT_EQ(p.find("when")->type(), TomlValue::Type::DateTime);
    EXPECT_EQ(p.find("day")->type(), TomlValue::Type::DateTime);
    EXPECT_EQ(p.find("ids")->type(), TomlValue::Type::Array);
    EXPECT_EQ(*p.find("calib"), TomlValue(TomlValue::Table{{"fx", 500.0}}));
    EXPECT_FALSE(p.has("use"));
}

// ---- typed node parameters ------------------------------------------------

NodeParams sample() {
    // One value of each kind, plus arrays that convert fully, partly or not at all. There is no
    // "ids" key, so reading it reports not found.
    NodeParams p;
    p.insert("port", TomlValue(8080));
    p.insert("rate", TomlValue(10.5));
    p.insert("name", TomlValue("front"));
    p.insert("on", TomlValue(true));
    p.insert("when", TomlValue(TomlDateTime{"1979-05-27T07:32:00Z"}));
    p.insert("calib", TomlValue(TomlValue::Table{}));
    p.insert("ints", TomlValue(TomlValue::Array{1, 2, 3}));
    p.insert("mixed", TomlValue(TomlValue::Array{1, 2, 3.5}));
    p.insert("empty", TomlValue(TomlValue::Array{}));
    p.insert("names", TomlValue(TomlValue::Array{"a", "b"}));
    p.insert("flags", TomlValue(TomlValue::Array{true, false}));
    p.insert("nested", TomlValue(TomlValue::Array{TomlValue(TomlValue::Array{"a"})}));
    return p;
}

template <class T>
std::string error_of(const NodeParams& p, const std::string& key) {
    // Returns "(ok)" for a success, so a case expecting an error fails with a readable string
    // rather than an unchecked result.
    auto r = p.template get<T>(key);
    return r.ok() ? "(ok)" : r.error().to_string();
}

TEST(NodeParamsGet, Successes) {
    const NodeParams p = sample();
    EXPECT_EQ(*p.get<int64_t>("port"), 8080);
    // An integer widens to double on request. The other way round (rate read as an integer) is
    // refused in the cases below.
    EXPECT_EQ(*p.get<double>("port"), 8080.0);
    EXPECT_EQ(*p.get<double>("rate"), 10.5);
    EXPECT_EQ(*p.get<std::string>("name"), "front");
    EXPECT_EQ(*p.get<bool>("on"), true);
    EXPECT_EQ(*p.get<std::vector<int64_t>>("ints"), (std::vector<int64_t>{1, 2, 3}));
    // Integers in an array widen to double along with the floats.
    EXPECT_EQ(*p.get<std::vector<double>>("mixed"), (std::vector<double>{1.0, 2.0, 3.5}));
    EXPECT_EQ(*p.get<std::vector<std::string>>("names"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*p.get<std::vector<bool>>("flags"), (std::vector<bool>{true, false}));
    // An empty array reads as an empty vector of any element type.
    EXPECT_TRUE(p.get<std::vector<int64_t>>("empty")->empty());
    EXPECT_TRUE(p.get<std::vector<double>>("empty")->empty());
    EXPECT_TRUE(p.get<std::vector<std::string>>("empty")->empty());
    EXPECT_TRUE(p.get<std::vector<bool>>("empty")->empty());
}

struct ConversionCase {
    // One function pointer per target type, each an instantiation of error_of, so one
    // parameterised test covers string, integer, bool, double and vector reads.
    std::string (*read)(const NodeParams&, const std::string&);
    std::string key;
    std::string message;
};
class NodeParamsErrors : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(NodeParamsErrors, NameTheParameter) {
    const auto& c = GetParam();
    // The expected message repeats the prefix at each level of wrapping: the outer one added here,
    // the parameter's own, and for arrays the element's. For example, mixed fails at element [2]
    // because 1 and 2 convert and 3.5 does not.
    EXPECT_EQ(c.read(sample(), c.key), "Configuration error: " + c.message);
}

const std::string kCfg = "Configuration error: ";

INSTANTIATE_TEST_SUITE_P(
    Conversions, NodeParamsErrors,
    ::testing::Values(
        ConversionCase{error_of<std::string>, "port", "driver param 'port': " + kCfg + "expected string, got integer"},
        ConversionCase{error_of<int64_t>, "rate", "driver param 'rate': " + kCfg + "expected integer, got float"},
        ConversionCase{error_of<int64_t>, "on", "driver param 'on': " + kCfg + "expected integer, got boolean"},
        ConversionCase{error_of<bool>, "port", "driver param 'port': " + kCfg + "expected bool, got integer"},
        ConversionCase{error_of<double>, "name", "driver param 'name': " + kCfg + "expected number, got string"},
        ConversionCase{error_of<std::string>, "when", "driver param 'when': " + kCfg + "expected string, got datetime"},
        ConversionCase{error_of<std::string>, "calib", "driver param 'calib': " + kCfg + "expected string, got table"},
        ConversionCase{error_of<std::vector<int64_t>>, "ids", "driver param 'ids': required but not found"},
        ConversionCase{error_of<std::vector<int64_t>>, "port",
                       "driver param 'port': " + kCfg + "expected array, got integer"},
        ConversionCase{error_of<std::vector<int64_t>>, "mixed",
                       "driver param 'mixed': " + kCfg + "array element [2]: " + kCfg + "expected integer, got float"},
        ConversionCase{error_of<std::vector<bool>>, "ints",
                       "driver param 'ints': " + kCfg + "array element [0]: " + kCfg + "expected bool, got integer"},
        ConversionCase{error_of<std::vector<double>>, "names",
                       "driver param 'names': " + kCfg + "array element [0]: " + kCfg + "expected number, got string"},
        ConversionCase{error_of<std::vector<std::string>>, "nested",
                       "driver param 'nested': " + kCfg + "array element [0]: " + kCfg + "expected string, got array"}));

TEST(NodeParamsGet, EmptyMapHasNothing) {
    const NodeParams p;
    // An empty map reports not found before any conversion is tried. The not-found message has no
    // inner prefix.
    EXPECT_EQ(p.get<std::string>("x").error().to_string(), kCfg + "driver param 'x': required but not found");
    EXPECT_FALSE(p.has("x"));
    EXPECT_TRUE(p.keys().empty());
}

}  // namespace
}  // namespace tavik
