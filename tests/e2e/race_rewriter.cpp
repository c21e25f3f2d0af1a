// A process beside the updater that rewrites a file the moment the update log
// shows that a check has ended: what an attacker at the device would run.
//
//   race_rewriter ROOT COUNT UID ACTION TARGET OFFSET DATA
//
// ROOT is the device root on the host; LOG (var/log/update.log) and TARGET are
// paths below it. It waits until the log holds COUNT lines "Count sha256
// over!" (or, for COUNT written "closed:N", until TARGET has been closed N
// times by readers: for a run that keeps no log; rewriter.ready beside ROOT
// shows when it watches), then acts as UID (0: stays
// root):
//   patch    writes the bytes of the host file DATA into TARGET at OFFSET;
//            a TARGET that exists before the wait is opened then as well (a
//            file the user made before the run stays open in their hands);
//   replace  writes TARGET's bytes with DATA at OFFSET into a new file beside
//            it and renames that onto TARGET.
// Writes one line per attempt ("patched by name", "refused rename: ...") to
// rewriter.log beside ROOT.
// Exits 0 once it has acted, 2 when the log never showed the check.
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string ReadAll(const char* path) {
    std::string s;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return s;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        s.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return s;
}

size_t Count(const std::string& text, const char* what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Waits for closes of the file watched by fd. Opens are watched as well:
// inotify merges an event with an equal one still queued, so two closes in a
// row would count once. Returns false on a read error.
bool WaitClosed(int fd, size_t closes) {
    alignas(inotify_event) char buf[4096];
    for (size_t seen = 0; seen < closes;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if ((e->mask & IN_CLOSE_NOWRITE) != 0) {
                ++seen;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return true;
}

// Creates rewriter.ready beside ROOT: no close from now on goes unseen.
bool MarkReady(const char* root) {
    const int fd = open((std::string(root) + "/../rewriter.ready").c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

bool WriteAt(int fd, const std::string& data, off_t offset) {
    return pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size());
}

void Report(const char* what, bool ok) {
    if (ok) {
        printf("%s\n", what);
    } else {
        printf("refused %s: %s\n", what, strerror(errno));
    }
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        fprintf(stderr, "usage: race_rewriter ROOT COUNT UID ACTION TARGET OFFSET DATA\n");
        return 1;
    }
    const bool byCloses = strncmp(argv[2], "closed:", 7) == 0;
    const size_t count = strtoul(argv[2] + (byCloses ? 7 : 0), nullptr, 10);
    const uid_t uid = static_cast<uid_t>(strtoul(argv[3], nullptr, 10));
    const std::string action = argv[4];
    const char* target = argv[5];
    const off_t offset = static_cast<off_t>(strtoll(argv[6], nullptr, 10));
    const std::string data = ReadAll(argv[7]);
    // The report goes beside the root, opened before any privilege is given up.
    if (freopen((std::string(argv[1]) + "/../rewriter.log").c_str(), "w", stdout) == nullptr) {
        perror("race_rewriter");
        return 1;
    }
    // Relative paths below the root: the user needs no way through the
    // directories above it.
    if (chdir(argv[1]) != 0 ||
        (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                      setresuid(uid, uid, uid) != 0))) {
        perror("race_rewriter");
        return 1;
    }
    const int early = action == "patch" ? open(target, O_RDWR | O_CLOEXEC) : -1;
    if (byCloses) {
        const int watch = inotify_init1(IN_CLOEXEC);
        if (watch < 0 || inotify_add_watch(watch, target, IN_OPEN | IN_CLOSE_NOWRITE) < 0 ||
            !MarkReady(argv[1]) || !WaitClosed(watch, count)) {
            perror("race_rewriter");
            return 2;
        }
        close(watch);
    }

    // Polls the log: the window after the check is a few milliseconds.
    std::string log;
    for (long waited = 0; !byCloses; waited += 200) {
        if (int fd = open("var/log/update.log", O_RDONLY | O_CLOEXEC); fd >= 0) {
            char buf[65536];
            ssize_t n;
            while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(log.size()))) > 0) {
                log.append(buf, static_cast<size_t>(n));
            }
            close(fd);
        }
        if (Count(log, "Count sha256 over!") >= count) {
            break;
        }
        if (waited > 170L * 1000 * 1000) {
            return 2;
        }
        usleep(200);
    }
    if (action == "patch") {
        if (early >= 0) {
            Report("patched through the early descriptor", WriteAt(early, data, offset));
        }
        int fd = open(target, O_WRONLY | O_CLOEXEC);
        Report("patched by name", fd >= 0 && WriteAt(fd, data, offset));
        if (fd >= 0) {
            close(fd);
        }
        return 0;
    }
    std::string bytes = ReadAll(target);
    if (bytes.size() >= static_cast<size_t>(offset) + data.size()) {
        bytes.replace(static_cast<size_t>(offset), data.size(), data);
    }
    const std::string part = std::string(target) + ".new";
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) {
        close(fd);
    }
    Report("write of the new file", ok);
    Report("rename", ok && rename(part.c_str(), target) == 0);
    return 0;
}
