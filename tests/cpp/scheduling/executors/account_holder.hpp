// Another process that holds the host's steering account of a private tree:
// stopped (SIGSTOP) or stuck (waiting on a pipe) while it holds it, or going
// on with changes of it for a few seconds. Ended, if it has not, when the
// object goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "scheduling/executors/host_steering_account.hpp"
#include "support/test_env.hpp"

namespace tavik::test {

class AccountHolder {
public:
    enum class Kind { Stopped, Stuck, GoesOn };

    // Returns once the process holds the account (a stopped one, once it has
    // stopped). A process that goes on holds it for about three seconds,
    // making a change every quarter of a second.
    AccountHolder(const sys::HostPaths& paths, Kind kind) {
        int ready[2] = {-1, -1};
        if (::pipe(ready) != 0 || ::pipe(hold_) != 0) return;
        pid_ = start_child([&]() -> int {
            ::close(ready[0]);
            ::close(hold_[1]);
            auto account = HostSteeringAccount::open(paths);
            const char said = account ? 'y' : 'n';
            if (::write(ready[1], &said, 1) != 1 || !account) return 2;
            switch (kind) {
                case Kind::Stopped: ::raise(SIGSTOP); break;
                case Kind::Stuck: {
                    char c;
                    (void)::read(hold_[0], &c, 1);
                    break;
                }
                case Kind::GoesOn: {
                    const SteeringAlive alive = [](const SteeringProcess&) { return true; };
                    SteeringOutcome out;
                    account->hold(this_steering_process(), {}, alive, out);  // a holder entry to judge
                    for (int i = 0; i < 12; ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(250));
                        account->settle(alive, out);
                    }
                    break;
                }
            }
            return 0;
        });
        ::close(ready[1]);
        ::close(hold_[0]);
        char said = 0;
        held_ = ::read(ready[0], &said, 1) == 1 && said == 'y';
        ::close(ready[0]);
        if (held_ && kind == Kind::Stopped) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a hang guard only
            while (state() != 'T' && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    ~AccountHolder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait_for_child(pid_);
        }
        if (hold_[1] >= 0) ::close(hold_[1]);
    }
    AccountHolder(const AccountHolder&) = delete;
    AccountHolder& operator=(const AccountHolder&) = delete;

    bool holds() const { return held_; }
    pid_t pid() const { return pid_; }
    // Lets a stopped or stuck process go on, and waits for it to end (it
    // lets the account go as it ends).
    int end() {
        ::kill(pid_, SIGCONT);
        ::close(hold_[1]);
        hold_[1] = -1;
        const int status = wait_for_child(pid_);
        pid_ = -1;
        return status;
    }

private:
    // The process's state letter in /proc.
    char state() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
    }

    pid_t pid_ = -1;
    int hold_[2] = {-1, -1};
    bool held_ = false;
};

}  // namespace tavik::test
