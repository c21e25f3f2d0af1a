#include "run/progress.h"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/run_progress.h"
#include "common/log.h"
#include "common/system.h"
#include "common/unique_fd.h"
#include "run/single_instance.h"

namespace {

constexpr char kStartText[] = "Start update process: ";

struct Marker {
    const char* text;
    RunPhase phase;
    bool failure;
    bool end;
};

// Lines of the run that start a phase or decide its outcome. The head is
// read once the package is there; the checks follow it.
constexpr Marker kMarkers[] = {
    {.text = "read head:", .phase = RunPhase::Check, .failure = false, .end = false},
    {.text = "To decrypt -f ", .phase = RunPhase::Decrypt, .failure = false, .end = false},
    {.text = "Begin write flash, mtd:", .phase = RunPhase::Write, .failure = false, .end = false},
    {.text = "update part info! begin write to ", .phase = RunPhase::Write, .failure = false,
     .end = false},
    {.text = "loading u-boot.bin....", .phase = RunPhase::Write, .failure = false, .end = false},
    {.text = "loading config....", .phase = RunPhase::Write, .failure = false, .end = false},
    {.text = "load or update failed!", .phase = RunPhase::Failed, .failure = true, .end = false},
    {.text = "update failed! please try again!", .phase = RunPhase::Failed, .failure = true,
     .end = false},
    {.text = "Download failed err is[", .phase = RunPhase::Failed, .failure = true, .end = false},
    {.text = "Update failed. System reboot soon...", .phase = RunPhase::Failed, .failure = true,
     .end = true},
    {.text = "Update success. System reboot now...", .phase = RunPhase::Done, .failure = false,
     .end = true},
};

// The message of a log line: after "]" of the "[module line]" prefix.
std::string_view MessageOf(std::string_view line) {
    if (line.size() > 20 && line[4] == '-' && line[7] == '-' && line[10] == ' ' &&
        line[13] == ':') {
        const size_t close = line.find(']');
        if (close != std::string_view::npos) {
            return line.substr(close + 1);
        }
    }
    return line;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

const char* RunPhaseName(RunPhase phase) {
    switch (phase) {
        case RunPhase::Waiting: return "waiting";
        case RunPhase::Download: return "download";
        case RunPhase::Check: return "check";
        case RunPhase::Decrypt: return "decrypt";
        case RunPhase::Write: return "write";
        case RunPhase::Done: return "done";
        case RunPhase::Failed: return "failed";
    }
    return "waiting";
}

bool IsRunStartLine(std::string_view line) {
    const std::string_view m = MessageOf(line);
    // The relaunched second stage names "-loop" among its words.
    return StartsWith(m, kStartText) && m.find(" -loop") == std::string_view::npos;
}

LogSign ClassifyLogLine(std::string_view line) {
    LogSign s;
    if (IsRunStartLine(line)) {
        s.phaseChange = true;
        s.phase = RunPhase::Download;
        return s;
    }
    const std::string_view m = MessageOf(line);
    for (const Marker& k : kMarkers) {
        if (StartsWith(m, k.text)) {
            s.phaseChange = true;
            s.phase = k.phase;
            s.failure = k.failure;
            s.end = k.end;
            return s;
        }
    }
    return s;
}

namespace {

const char* ResultName(RunPhase phase) {
    return phase == RunPhase::Done ? "success" : phase == RunPhase::Failed ? "failed" : "running";
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string RateText(double rate) {
    if (rate >= 1024.0 * 1024.0) {
        return Format("%.1f MiB/s", rate / (1024.0 * 1024.0));
    }
    return Format("%.0f KiB/s", rate / 1024.0);
}

}  // namespace

std::string ProgressJson(const ProgressView& v) {
    const std::string dl = v.downloadPercent < 0 ? "null" : std::to_string(v.downloadPercent);
    return Format("{\"phase\":\"%s\",\"percent\":%d,\"download_percent\":%s,\"result\":\"%s\","
                  "\"time\":%ld}",
                  RunPhaseName(v.phase), v.percent, dl.c_str(), ResultName(v.phase), v.elapsed);
}

std::string ProgressLine(const ProgressView& v) {
    std::string line = Format("update: %-8s %3d%%", RunPhaseName(v.phase), v.percent);
    if (v.downloadPercent >= 0) {
        line += Format("  download %3d%%", v.downloadPercent);
        if (v.rate >= 0) {
            line += "  " + RateText(v.rate);
        }
    }
    line += Format("  %ld:%02ld", v.elapsed / 60, v.elapsed % 60);
    return line;
}

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitRunFailed = 1;
constexpr int kExitTimedOut = 2;
constexpr int kExitUsage = 3;

constexpr char kProcessName[] = "update_progress";

// Seconds between two looks at the files while they keep changing.
constexpr double kMinLookGap = 0.1;

// A file's identity and last change: a status file counts for a run only
// once it differs from what it was before the run (it outlives runs).
struct FileSig {
    bool exists = false;
    ino_t ino = 0;
    int64_t mtimeNs = 0;
    off_t size = 0;
    bool operator==(const FileSig&) const = default;
};

FileSig SigOf(const std::string& path) {
    FileSig s;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        s.exists = true;
        s.ino = st.st_ino;
        s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        s.size = st.st_size;
    }
    return s;
}

// Reads a small status file whole; empty when missing.
std::string ReadSmall(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok()) {
        return {};
    }
    char buf[64];
    const ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// True when a process holds a record lock on the run lock. Read-only and
// without taking a lock itself, so the run is never disturbed.
bool RunLockHeld(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.ok()) {
        return false;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(fd.get(), F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

double NowMono() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The start time a log line carries ("YYYY-MM-DD HH:MM:SS", local time), or
// -1.
time_t LineTime(std::string_view line) {
    if (line.size() < 19) {
        // A time, not a result code: mktime's -1 for none.
        return -1;
    }
    const std::string stamp(line.substr(0, 19));
    tm t{};
    const char* end = strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &t);
    if (end == nullptr || *end != '\0') {
        // As above, mktime's answer for no time.
        return -1;
    }
    t.tm_isdst = -1;
    return mktime(&t);
}

struct Options {
    bool json = false;
    long timeout = 0;  // seconds to wait for a run to start; 0: no limit
};

constexpr char kUsageLine[] = "usage: update progress [--json] [--timeout SECONDS]\n";

void Usage() {
    fprintf(stdout,
            "%s\n"
            "Follows an update run: waits for one to start (at most SECONDS with --timeout),\n"
            "shows its phase, percentage, download rate and time, and ends with the run.\n"
            "On a terminal one line is redrawn in place; --json prints one JSON object per\n"
            "change. Exit status 0 when the run succeeded, 1 when it failed, 2 when no run\n"
            "started in time, 3 on a wrong command line.\n",
            kUsageLine);
}

bool ParseOptions(int argc, char** argv, Options* o, bool* help) {
    static const option kOptions[] = {
        {"json", no_argument, nullptr, 'j'},
        {"timeout", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 1;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
        switch (c) {
            case 'j': o->json = true; break;
            case 'h': *help = true; return true;
            case 't': {
                char* end = nullptr;
                errno = 0;
                const long v = strtol(optarg, &end, 10);
                if (errno != 0 || end == optarg || *end != '\0' || v < 0) {
                    fprintf(stderr, "update progress: bad timeout '%s'\n", optarg);
                    return false;
                }
                o->timeout = v;
                break;
            }
            default:
                fprintf(stderr, "update progress: bad option or missing value: %s\n",
                        argv[optind - 1]);
                return false;
        }
    }
    if (optind != argc) {
        fprintf(stderr, "update progress: unexpected argument '%s'\n", argv[optind]);
        return false;
    }
    return true;
}

// Follows the run's files; one instance per tool run.
class Watcher {
public:
    explicit Watcher(const Options& o)
        : opt_(o),
          ratePath_(CurrentSystem().Path(kUpdateRatePath)),
          statPath_(CurrentSystem().Path(kDownloadStatPath)),
          logPath_(CurrentSystem().Path(kUpdateLogPath)),
          lockPath_(CurrentSystem().Path(kInstanceLockPath)),
          packagePath_(CurrentSystem().Path("/tmp/Program.bin")),
          tty_(!o.json && isatty(STDOUT_FILENO) == 1) {}

    int Run();

private:
    void SetUpWatches();
    void Wait(int timeoutMs);
    void Begin(bool underWay);
    void ReadLog(bool catchUp);
    void OnLine(std::string_view line);
    void ReadStatusFiles();
    void Show();
    void Emit(RunPhase phase);
    void Finish();

    Options opt_;
    std::string ratePath_, statPath_, logPath_, lockPath_, packagePath_;
    bool tty_;
    UniqueFd inotify_;
    bool polling_ = true;
    double lastLook_ = -1;

    // The run.
    bool started_ = false;
    bool ended_ = false;
    bool failed_ = false;
    RunPhase logPhase_ = RunPhase::Waiting;
    double startMono_ = 0;
    time_t startWall_ = -1;
    int percent_ = 0;
    int downloadPercent_ = -1;
    FileSig rateBase_, statBase_;
    bool rateFresh_ = false, statFresh_ = false;
    // Download rate from the package's growth.
    double sampleTime_ = -1;
    off_t sampleSize_ = 0;
    double rate_ = -1;

    // The update log.
    ino_t logIno_ = 0;
    off_t logOffset_ = 0;
    std::string partial_;

    // Phases the log started since the last display, oldest first.
    std::vector<RunPhase> passedPhases_;
    bool catchingUp_ = false;
    std::string lastJson_;
    std::string lastLine_;
    RunPhase lastPhase_ = RunPhase::Waiting;
};

void Watcher::SetUpWatches() {
    inotify_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_.ok()) {
        return;
    }
    // The status files are rewritten by open, write and close; the log is
    // kept open and appended to. Writes to other files in /tmp (the package
    // during a download) raise no close event, so they wake nothing.
    const std::string tmp = ratePath_.substr(0, ratePath_.rfind('/'));
    const std::string logDir = logPath_.substr(0, logPath_.rfind('/'));
    const int a = inotify_add_watch(inotify_.get(), tmp.c_str(),
                                    IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO);
    const int b = inotify_add_watch(inotify_.get(), logDir.c_str(),
                                    IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO);
    polling_ = a < 0 || b < 0;
}

void Watcher::Wait(int timeoutMs) {
    pollfd p{.fd = inotify_.get(), .events = POLLIN, .revents = 0};
    if (!inotify_.ok()) {
        (void)poll(nullptr, 0, timeoutMs);
        return;
    }
    if (poll(&p, 1, timeoutMs) > 0) {
        // A flowing download rewrites both status files at every progress
        // call, hundreds of times a second: the files are looked at at most
        // ten times a second, each look answering every event before it.
        const double since = NowMono() - lastLook_;
        if (since >= 0 && since < kMinLookGap) {
            (void)poll(nullptr, 0, static_cast<int>((kMinLookGap - since) * 1000.0) + 1);
        }
        alignas(inotify_event) char buf[4096];
        while (read(inotify_.get(), buf, sizeof buf) > 0) {
        }
    }
    lastLook_ = NowMono();
}

void Watcher::Begin(bool underWay) {
    started_ = true;
    startMono_ = NowMono();
    if (!underWay) {
        return;
    }
    // A run already under way: its lines from its start line on, and its
    // status files as they are.
    rateBase_ = FileSig{};
    statBase_ = FileSig{};
    logOffset_ = 0;
    logIno_ = 0;
    catchingUp_ = true;
    ReadLog(true);
    catchingUp_ = false;
    // Status files older than the run's start line are an earlier run's;
    // without a start line yet, whatever they hold is.
    for (auto [path, base] : {std::pair{&ratePath_, &rateBase_}, std::pair{&statPath_, &statBase_}}) {
        const FileSig sig = SigOf(*path);
        if (startWall_ < 0 ||
            sig.mtimeNs / 1000000000 < static_cast<int64_t>(startWall_)) {
            *base = sig;
        }
    }
}

void Watcher::ReadLog(bool catchUp) {
    UniqueFd fd(open(logPath_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        return;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        return;
    }
    if (st.st_ino != logIno_ || st.st_size < logOffset_) {
        // A new or truncated log: read it from its start.
        logIno_ = st.st_ino;
        logOffset_ = 0;
        partial_.clear();
    }
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = pread(fd.get(), buf, sizeof buf, logOffset_);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        logOffset_ += n;
    }
    text.insert(0, partial_);
    partial_.clear();
    size_t from = 0;
    if (catchUp) {
        // From the last start line of a first stage on.
        size_t at = std::string::npos;
        for (size_t pos = 0; pos < text.size();) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) {
                break;
            }
            if (IsRunStartLine(std::string_view(text).substr(pos, nl - pos))) {
                at = pos;
            }
            pos = nl + 1;
        }
        // A run that said it ended is an earlier one: the run under way has
        // not written its start line yet.
        for (size_t pos = at; at != std::string::npos && pos < text.size();) {
            const size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) {
                break;
            }
            if (ClassifyLogLine(std::string_view(text).substr(pos, nl - pos)).end) {
                at = std::string::npos;
            }
            pos = nl + 1;
        }
        if (at == std::string::npos) {
            const size_t lastNl = text.rfind('\n');
            partial_ = lastNl == std::string::npos ? text : text.substr(lastNl + 1);
            return;
        }
        from = at;
    }
    while (from < text.size()) {
        const size_t nl = text.find('\n', from);
        if (nl == std::string::npos) {
            partial_ = text.substr(from);
            break;
        }
        OnLine(std::string_view(text).substr(from, nl - from));
        from = nl + 1;
    }
}

void Watcher::OnLine(std::string_view line) {
    if (IsRunStartLine(line) && startWall_ < 0) {
        startWall_ = LineTime(line);
        if (startWall_ >= 0) {
            startMono_ = NowMono() - static_cast<double>(time(nullptr) - startWall_);
        }
    }
    const LogSign s = ClassifyLogLine(line);
    if (!s.phaseChange) {
        return;
    }
    if (!started_ && s.phase == RunPhase::Download) {
        Begin(false);
    }
    if (!started_) {
        return;
    }
    if (s.failure) {
        failed_ = true;
    }
    if (s.end) {
        ended_ = true;
    }
    if (s.phase != RunPhase::Done && s.phase != RunPhase::Failed && s.phase != logPhase_) {
        logPhase_ = s.phase;
        // A run joined under way shows where it is, not where it has been.
        if (!catchingUp_) {
            passedPhases_.push_back(s.phase);
        }
    }
}

void Watcher::ReadStatusFiles() {
    const FileSig rate = SigOf(ratePath_);
    if (rate.exists && !(rate == rateBase_)) {
        rateFresh_ = true;
    }
    if (rateFresh_ && rate.exists) {
        const std::string text = ReadSmall(ratePath_);
        unsigned v = 0;
        if (sscanf(text.c_str(), "%u", &v) == 1) {
            if (v >= kProgressFailed) {
                failed_ = true;
            } else if (static_cast<int>(v) > percent_) {
                // The run's stages publish their own scales (a download's
                // half, the second stage's restart at 20, each stage's 99
                // and 100): shown, the figure never goes back.
                percent_ = static_cast<int>(v);
            }
        }
    }
    const FileSig stat = SigOf(statPath_);
    if (stat.exists && !(stat == statBase_)) {
        statFresh_ = true;
    }
    if (statFresh_ && stat.exists) {
        const std::string text = ReadSmall(statPath_);
        unsigned code = 0;
        unsigned v = 0;
        if (sscanf(text.c_str(), "Stat:%u,DownladRate:%u", &code, &v) == 2 && v <= 100) {
            downloadPercent_ = static_cast<int>(v);
        }
        if (logPhase_ == RunPhase::Download || logPhase_ == RunPhase::Waiting) {
            // The downloaded package grows at the download's rate.
            const FileSig pkg = SigOf(packagePath_);
            const double now = NowMono();
            if (sampleTime_ < 0) {
                sampleTime_ = now;
                sampleSize_ = pkg.size;
            } else if (now - sampleTime_ >= 1.0) {
                rate_ = static_cast<double>(pkg.size - sampleSize_) / (now - sampleTime_);
                if (rate_ < 0) {
                    rate_ = -1;
                }
                sampleTime_ = now;
                sampleSize_ = pkg.size;
            }
        } else {
            rate_ = -1;
        }
    }
}

void Watcher::Show() {
    // Phases the run passed through since the last look are shown too, each
    // once, so that a quick phase (a small decryption) is not lost.
    std::vector<RunPhase> passed;
    passed.swap(passedPhases_);
    if (!passed.empty()) {
        passed.pop_back();
    }
    for (RunPhase p : passed) {
        Emit(p);
    }
    Emit(ended_ ? (failed_ ? RunPhase::Failed : RunPhase::Done)
                : (logPhase_ == RunPhase::Waiting ? RunPhase::Download : logPhase_));
}

void Watcher::Emit(RunPhase phase) {
    ProgressView v;
    v.phase = phase;
    v.percent = v.phase == RunPhase::Done ? 100 : percent_;
    v.downloadPercent = downloadPercent_;
    v.rate = v.phase == RunPhase::Download ? rate_ : -1;
    const double el = NowMono() - startMono_;
    v.elapsed = el > 0 ? static_cast<long>(el) : 0;
    if (opt_.json) {
        // One object per change of what the run says; time alone is no change.
        ProgressView key = v;
        key.elapsed = 0;
        key.rate = -1;
        const std::string k = ProgressJson(key);
        if (k != lastJson_) {
            lastJson_ = k;
            printf("%s\n", ProgressJson(v).c_str());
            fflush(stdout);
        }
        return;
    }
    const std::string line = ProgressLine(v);
    if (line == lastLine_) {
        return;
    }
    if (tty_) {
        // Redrawn in place: back to the line's start, the text, the rest of
        // the old line erased.
        printf("\r%s\033[K", line.c_str());
    } else if (v.phase != lastPhase_) {
        // Not a terminal: a plain line per phase.
        printf("%s\n", line.c_str());
    }
    lastPhase_ = v.phase;
    lastLine_ = line;
    fflush(stdout);
}

void Watcher::Finish() {
    const bool ok = !failed_;
    if (opt_.json) {
        Show();
        return;
    }
    const long el = static_cast<long>(NowMono() - startMono_);
    if (tty_) {
        printf("\r\033[K");
    }
    printf("update %s after %ld:%02ld\n", ok ? "succeeded" : "failed", el / 60, el % 60);
    fflush(stdout);
}

int Watcher::Run() {
    SetUpWatches();
    // With events the files are looked at when they change and once a
    // second for the clock and the lock; without, twice a second.
    const int tickMs = polling_ ? 500 : 1000;
    const double deadline = opt_.timeout > 0 ? NowMono() + static_cast<double>(opt_.timeout) : 0;
    if (RunLockHeld(lockPath_)) {
        Begin(true);
    } else {
        // Whatever the files hold now is from an earlier run.
        rateBase_ = SigOf(ratePath_);
        statBase_ = SigOf(statPath_);
        struct stat st {};
        if (stat(logPath_.c_str(), &st) == 0) {
            logIno_ = st.st_ino;
            logOffset_ = st.st_size;
        }
    }
    bool sawLock = started_;
    for (;;) {
        ReadLog(false);
        const bool held = RunLockHeld(lockPath_);
        if (held && !started_) {
            Begin(false);
        }
        sawLock = sawLock || held;
        if (started_) {
            ReadStatusFiles();
            // The run ends with its lock; a run that reboots says so first.
            if (sawLock && !held) {
                ReadLog(false);
                ReadStatusFiles();
                ended_ = true;
            }
            if (ended_) {
                Finish();
                return failed_ ? kExitRunFailed : kExitSuccess;
            }
            Show();
        } else if (deadline > 0 && NowMono() >= deadline) {
            fprintf(stderr, "update progress: no update started within %ld s\n", opt_.timeout);
            return kExitTimedOut;
        }
        Wait(tickMs);
    }
}

void StartUnderOwnName(int argc, char** argv) {
    UniqueFd self(open(CurrentSystem().Path("/proc/self/exe").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd copy(static_cast<int>(syscall(SYS_memfd_create, kProcessName, 1U /* MFD_CLOEXEC */)));
    if (!self.ok() || !copy.ok()) {
        return;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = read(self.get(), buf, sizeof buf);
        if (n < 0) {
            return;
        }
        if (n == 0) {
            break;
        }
        if (write(copy.get(), buf, static_cast<size_t>(n)) != n) {
            return;
        }
    }
    std::vector<char*> args(argv, argv + argc);
    args[0] = const_cast<char*>(kProcessName);
    args.push_back(nullptr);
    fexecve(copy.get(), args.data(), environ);
}

}  // namespace

int ProgressMain(int argc, char** argv) {
    Options o;
    bool help = false;
    if (!ParseOptions(argc, argv, &o, &help)) {
        fputs(kUsageLine, stderr);
        return kExitUsage;
    }
    if (help) {
        Usage();
        return kExitSuccess;
    }
    // A second stage counts the processes of the updater (pidof, which goes
    // by the name and by the file a process runs) and refuses to run beside
    // another: this tool must not be one of them, or the run it follows would
    // fail. It starts itself again from a copy in memory under its link's
    // name, which leaves no file behind; a link's name alone is not enough.
    char exe[256] = {};
    const ssize_t n = readlink(CurrentSystem().Path("/proc/self/exe").c_str(), exe, sizeof exe - 1);
    const std::string_view running(exe, n > 0 ? static_cast<size_t>(n) : 0);
    if (running.find("/memfd:") == std::string_view::npos) {
        // Returns only when the copy cannot be made or started (no memfd,
        // an emulator that cannot start it): the tool then goes on as it is.
        StartUnderOwnName(argc, argv);
    }
    (void)prctl(PR_SET_NAME, kProcessName, 0, 0, 0);
    Watcher w(o);
    return w.Run();
}
