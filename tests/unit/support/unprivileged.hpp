#pragma once
// Checks of what a file's mode refuses. Root passes every mode, so as root the check runs in a child
// that has become nobody and owns the test's tree (an owner's rights count then, as they would for
// the programs' own user); an ordinary user runs it in a child as it is.
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace ostrany::test {

inline constexpr uid_t nobody_id = 65534;

// The text `check` gives, computed in a child that the modes under `tree` hold back. A child that
// cannot give up root, throws, or dies fails the test and gives "".
inline std::string unprivileged(const std::filesystem::path& tree, const std::function<std::string()>& check) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return "";
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        ADD_FAILURE() << "fork failed";
        return "";
    }
    if (child == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0) {
            std::error_code ec;
            if (::lchown(tree.c_str(), nobody_id, nobody_id) != 0) ::_exit(90);
            for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                if (::lchown(it->path().c_str(), nobody_id, nobody_id) != 0) ::_exit(90);
            if (ec) ::_exit(90);
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_id) != 0 || ::setuid(nobody_id) != 0) ::_exit(91);
        }
        std::string text;
        try {
            text = check();
        } catch (const std::exception& e) {
            text = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            ::_exit(92);
        }
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
            if (n <= 0) ::_exit(93);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the unprivileged check did not end well (90: cannot hand the tree over, "
                         "91: cannot give up root, 92: threw, 93: cannot report), status "
                      << status;
        return "";
    }
    return got;
}

}  // namespace ostrany::test
