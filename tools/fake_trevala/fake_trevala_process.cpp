/*
 * Runs the fake server script under python3 as a child with two pipes. Its stdout is read once, up
 * to the first newline, for the "PORT <n>" line and then closed. Its stdin stays open for the
 * object's life, and closing it in the destructor is what lets the server end. A temporary folder
 * made per object holds the request log and the rules file; set_rules replaces the rules by
 * rename, and requests() parses the log's JSON lines. The destructor waits about five seconds
 * before SIGKILL, then removes the folder.
 */
#include "tools/fake_trevala/fake_trevala_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Handed to posix_spawnp so the child gets this process's environment.
extern char** environ;

namespace fake_trevala {

namespace {

constexpr int kStartTimeoutMs = 30000;

// The wire is bytes; the server logs them as Latin-1 code points, so this gives them back.
std::string to_std(const QString& s) {
  const QByteArray bytes = s.toLatin1();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

FakeTrevala::FakeTrevala(std::vector<std::string> extra_args) {
  const char* tmp = std::getenv("TMPDIR");
  // Uses TMPDIR when it is set and non-empty, else /tmp; mkdtemp fills in the XXXXXX in place,
  // hence data().
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fake_trevala_XXXXXX";
  if (!mkdtemp(templ.data())) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = templ;

  std::vector<std::string> args = {"python3", FAKE_TREVALA_SCRIPT, "--watch-stdin", "--log", dir_ + "/requests.jsonl",
                                   "--rules", dir_ + "/rules.json"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps stray pipe ends out of the child; dup2 onto 0 and 1 makes copies without that
  // flag, so only those two reach python3.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends, so a child that exits leaves read() at end of stream
  // instead of waiting out the deadline.
  close(in_pipe[0]);
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  if (rc != 0) {
    pid_ = -1;
    close(out_pipe[0]);
    error_ = "could not start python3";
    return;
  }

  // Read up to the "PORT <n>" line.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{out_pipe[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[256];
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  // For "PORT 8080\n", atoi reads 8080 and stops at the newline; any other first line leaves port_
  // at 0, so running() is false.
  if (line.rfind("PORT ", 0) == 0) port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + 5));
  if (port_ == 0) error_ = "fake server did not start: " + line;
}

FakeTrevala::~FakeTrevala() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the server exits when its stdin closes
  if (pid_ > 0) {
    int status = 0;
    bool done = false;
    // 100 checks 50 ms apart give the server about five seconds to exit by itself.
    for (int i = 0; i < 100 && !done; ++i) {
      done = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!done) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code form keeps remove_all from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

void FakeTrevala::set_rules(std::string_view json) {
  // Written aside and renamed, so the server never reads half a file.
  const std::string tmp = dir_ + "/rules.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json;
  }
  std::filesystem::rename(tmp, dir_ + "/rules.json");
}

std::vector<std::string> FakeTrevala::log_lines() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ + "/requests.jsonl", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<LoggedRequest> FakeTrevala::requests() const {
  std::vector<LoggedRequest> out;
  for (const auto& line : log_lines()) {
    // A line that fails to parse gives an empty object and is skipped, as are the connection
    // events that lack "request".
    const QJsonObject o = QJsonDocument::fromJson(QByteArray(line.data(), static_cast<qsizetype>(line.size()))).object();
    if (!o.contains("request")) continue;
    LoggedRequest r;
    r.conn = o.value("conn").toInt();
    r.id = to_std(o.value("id").toString());
    r.rule = to_std(o.value("rule").toString());
    r.answer = to_std(o.value("answer").toString());
    r.code = to_std(o.value("code").toString());
    const QJsonObject req = o.value("request").toObject();
    // Values that are not strings come out empty from toString().
    for (auto it = req.constBegin(); it != req.constEnd(); ++it) r.request.set(to_std(it.key()), to_std(it.value().toString()));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace fake_trevala
