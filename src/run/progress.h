// The progress tool: follows an update run from outside, reading only what
// the run publishes (the update rate and download status files, the update
// log, the run lock), and shows it as one live terminal line or as JSON lines.
#pragma once

#include <string>
#include <string_view>

enum class RunPhase { Waiting, Download, Check, Decrypt, Write, Done, Failed };

// The name of a phase as the tool prints it ("download", "write", ...).
const char* RunPhaseName(RunPhase phase);

// What one line of the update log says about the run.
struct LogSign {
    bool phaseChange = false;  // phase holds the phase the line starts
    RunPhase phase = RunPhase::Waiting;
    bool failure = false;  // the run has failed
    bool end = false;      // the run's outcome is final (the device reboots)
};

// Reads one log line (its text after the log prefix, or the whole line).
LogSign ClassifyLogLine(std::string_view line);

// True when line is the start line of a first stage (not a relaunched
// second stage).
bool IsRunStartLine(std::string_view line);

struct ProgressView {
    RunPhase phase = RunPhase::Waiting;
    int percent = 0;           // 0..100
    int downloadPercent = -1;  // -1: no download status
    double rate = -1;          // download bytes per second; negative: unknown
    long elapsed = 0;          // seconds since the run started
};

// One JSON object (no line end): phase, percent, download_percent (null
// without a download), result ("running", "success", "failed") and time.
std::string ProgressJson(const ProgressView& v);

// The live terminal line, without control characters.
std::string ProgressLine(const ProgressView& v);

// Entry of the tool: update progress [--json] [--timeout SECONDS].
// Returns 0 when the run succeeded, 1 when it failed, 2 when no run started
// within the timeout, 3 on a wrong command line.
int ProgressMain(int argc, char** argv);
