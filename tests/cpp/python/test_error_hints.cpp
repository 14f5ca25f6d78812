// Every help hint of every error: a `tavik` command a hint names is a command
// of the console script, with options that command has.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "embedded_python.hpp"

namespace {

using namespace tavik;

// Checks every help hint that any error variant produces against the console script. Each `tavik
// <command> --option` a hint mentions must be a command, and an option of that command, that the
// script's parsers define. The parsers are read by loading the script inside the interpreter that
// g_env starts, and their names are collected into a set the test looks mentions up in.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new tavik::test::python::Interpreter);

// One error of every variant of `Sub`, each with its fields left empty.
template <class Sub>
void add_each(std::vector<TavikError>& out) {
    using V = typename Sub::Variant;
    // Expands once per alternative: for a Variant with three alternatives it appends three errors,
    // each built from a default-constructed alternative.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (out.emplace_back(Sub(std::variant_alternative_t<I, V>{})), ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
}

std::vector<TavikError> every_error() {
    // Errors with no sub-variants are listed by hand.
    std::vector<TavikError> all = {TavikError::io("x"), TavikError::InvalidDescriptor{"x"}, TimeoutError{},
                                   TavikError::internal("x"), TavikError::context("x", TavikError::io("y"))};
    add_each<ConfigError>(all);
    add_each<CommunicationError>(all);
    add_each<NodeError>(all);
    add_each<MemoryError>(all);
    add_each<SerializationError>(all);
    add_each<NotFoundError>(all);
    add_each<ResourceError>(all);
    add_each<ValidationError>(all);
    add_each<ParseError>(all);
    add_each<TransformError>(all);
    return all;
}

// The console script's commands and their option strings, read from its
// parsers: "clean", "clean --shm", "clean --namespace", ...
std::set<std::string> console_commands() {
    // Loads cli.py by file path, so the package need not be importable, and takes parsers()[1] as
    // a mapping from command name to parser. known holds each name, then each "name option" pair.
    const std::string script = R"(
import importlib.util
cli_spec = importlib.util.spec_from_file_location("tavik_cli", ")" + std::string(TAVIK_REPO_DIR) + R"(/python/tavik/cli.py")
cli = importlib.util.module_from_spec(cli_spec)
cli_spec.loader.exec_module(cli)
commands = cli.parsers()[1]
known = sorted(commands) + [name + " " + option for name, p in commands.items() for action in p._actions
                            for option in action.option_strings]
)";
    PyObject* done = PyRun_String(script.c_str(), Py_file_input, tavik::test::python::globals(),
                                  tavik::test::python::globals());
    if (!done) PyErr_Print();
    EXPECT_NE(done, nullptr);
    Py_XDECREF(done);
    std::set<std::string> out;
    // A borrowed reference, so it is not released; if the script failed, known is absent and the
    // set stays empty.
    PyObject* known = PyDict_GetItemString(tavik::test::python::globals(), "known");
    for (Py_ssize_t i = 0; known && i < PyList_GET_SIZE(known); ++i)
        out.insert(PyUnicode_AsUTF8(PyList_GET_ITEM(known, i)));
    return out;
}

TEST(ErrorHints, NameOnlyCommandsTheConsoleScriptHas) {
    const std::set<std::string> commands = console_commands();
    // Guards against a vacuous pass: the parsers must actually have been read.
    ASSERT_TRUE(commands.contains("clean"));
    ASSERT_TRUE(commands.contains("clean --shm"));
    // Group 1 is the command and group 2 the trailing options: "run tavik clean --shm" gives
    // "clean" and " --shm". The \b keeps words that merely end in tavik from matching.
    const std::regex command(R"(\btavik ([a-z][a-z-]*)((?: --[a-z-]+)*))");
    const std::regex option(R"(--[a-z-]+)");
    std::size_t hints = 0, named = 0;
    for (const TavikError& e : every_error()) {
        const auto hint = e.help();
        if (!hint) continue;
        ++hints;
        const std::string text(*hint);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), command); it != std::sregex_iterator(); ++it) {
            ++named;
            const std::string name = (*it)[1];
            EXPECT_TRUE(commands.contains(name)) << "'tavik " << name << "' in: " << text;
            const std::string options = (*it)[2];
            for (auto o = std::sregex_iterator(options.begin(), options.end(), option); o != std::sregex_iterator(); ++o)
                EXPECT_TRUE(commands.contains(name + " " + o->str())) << o->str() << " in: " << text;
        }
        // C++ and Rust spellings name nothing a Python program has.
        EXPECT_EQ(text.find("::"), std::string::npos) << text;
        EXPECT_EQ(text.find("unwrap()"), std::string::npos) << text;
    }
    // Requires at least 31 hints and at least one named command, so the scan checked something.
    EXPECT_GT(hints, 30u);
    EXPECT_GT(named, 0u);
}

}  // namespace
