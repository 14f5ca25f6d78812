// No object of the runtime's code is made under a function-local static's
// guard. A thread that forks while another thread of its process is inside
// such a making leaves the fork() child a guard marked "in progress" by a
// thread the child does not have: the child's first use waits for ever. The
// runtime's threads make objects on first use at any moment (a log ring, the
// page size, the namespace's directory), so its code keeps such objects in a
// sys::ProcessWide, or in an atomic word that any thread may fill.
//
// The test reads the symbol tables of the built area libraries and of the
// extension's objects, where each guard is a symbol "guard variable for
// <the static>", and fails on every guard that is neither a thread's own (a
// thread_local's guard is the thread's, copied with the forking thread) nor
// listed below with the reason it cannot hang a child.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tavik {
namespace {

struct Allowed {
    // The start of the static's name, as the demangler prints it.
    std::string_view prefix;
    std::string_view reason;
};

constexpr std::array kAllowed{
    // The bindings' statics are made by code that holds the interpreter lock,
    // which os.fork() holds through the fork: no other thread is inside one
    // when a Python program forks.
    Allowed{"tavik::py::", "made under the interpreter lock, which os.fork() holds"},
    // The standard library's regular expressions translate '\0' once; a
    // parameter's pattern check reaches it, never a runtime thread.
    Allowed{"std::__detail::_AnyMatcher<", "the standard library's, reached only from a parameter check"},
};

struct Guard {
    std::string file;
    std::string name;
};

// What `readelf -sW --demangle <file>` prints, with its standard error, or a
// failure saying why it could not be read.
std::optional<std::string> symbols_of(const std::filesystem::path& file, std::string& failure) {
    const std::string command = "readelf -sW --demangle '" + file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        failure = "cannot run readelf: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    std::string text;
    std::array<char, 65536> chunk{};
    for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) text.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    if (status != 0) {
        failure = "readelf on " + file.string() + " ended with status " + std::to_string(status) + ": " +
                  text.substr(0, 500);
        return std::nullopt;
    }
    return text;
}

// The guards an object file or archive defines, but for thread-local ones.
// readelf is run again where it could not be (a machine short of processes
// for a moment): only its failing every time fails the test.
std::vector<Guard> guards_of(const std::filesystem::path& file, std::string& failure) {
    std::vector<Guard> found;
    std::optional<std::string> symbols;
    for (int attempt = 0; attempt < 3 && !symbols; ++attempt) {
        failure.clear();
        symbols = symbols_of(file, failure);
    }
    if (!symbols) return found;
    constexpr std::string_view kGuard = "guard variable for ";
    std::istringstream lines(*symbols);
    for (std::string line; std::getline(lines, line);) {
        // Num: Value Size Type Bind Vis Ndx Name; an undefined one (UND) is
        // another object's.
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx;
        fields >> num >> value >> size >> type >> bind >> vis >> ndx;
        const auto at = line.find(kGuard);
        if (at != std::string::npos && type != "TLS" && ndx != "UND")
            found.push_back({file.filename().string(), line.substr(at + kGuard.size())});
    }
    return found;
}

std::vector<std::filesystem::path> files_to_read(std::string& failure) {
    std::vector<std::filesystem::path> files;
    std::stringstream libraries(TAVIK_AREA_LIBRARIES);
    for (std::string path; std::getline(libraries, path, ':');)
        if (!path.empty()) files.emplace_back(path);
#ifdef TAVIK_EXTENSION_OBJECTS
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(TAVIK_EXTENSION_OBJECTS, ec), end; !ec && it != end;
         it.increment(ec))
        if (it->path().extension() == ".o") files.push_back(it->path());
    if (ec) failure = "cannot read " + std::string(TAVIK_EXTENSION_OBJECTS) + ": " + ec.message();
#endif
    return files;
}

TEST(GuardedStatics, NoObjectOfTheRuntimeIsMadeUnderAGuardAForkChildCouldFindHeld) {
    std::string failure;
    const auto files = files_to_read(failure);
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_FALSE(files.empty());
    std::set<std::string> unexpected;
    size_t allowed = 0;
    for (const auto& file : files) {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        for (const Guard& g : guards_of(file, failure)) {
            bool listed = false;
            for (const Allowed& a : kAllowed) listed = listed || std::string_view(g.name).starts_with(a.prefix);
            if (listed)
                ++allowed;
            else
                unexpected.insert(g.name + "  (" + g.file + ")");
        }
        ASSERT_TRUE(failure.empty()) << failure;
    }
    std::string list;
    for (const auto& u : unexpected) list += "\n  " + u;
    EXPECT_TRUE(unexpected.empty()) << unexpected.size()
                                    << " function-local statics are made under a guard a fork() child could find "
                                       "held by a thread it does not have; keep each in a sys::ProcessWide or an "
                                       "atomic word:"
                                    << list;
}

}  // namespace
}  // namespace tavik
