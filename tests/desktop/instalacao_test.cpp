// A signed small program replaces the installed copy and is started with the same arguments; a
// new program that cannot be started, ends before it reports its start, or does not report it in
// time gives the old one back, which starts again with the same arguments and tells of the
// version that did not start; a watcher told to end before the report puts the old one back. An
// old program that cannot be put back is not replaced by the failed one, and the record says so;
// a refused close_range (under any limit on descriptors) and a SIGHUP under nohup change none of
// this. Without a watcher, or with one whose start cannot be waited for (SIGCHLD ignored), the new
// program is not started at all; one still there after being killed leaves the old one put back
// but not started. A record that cannot be put in place is said.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <utility>

#include "core/base/testing/syscall_filter.h"
#include "tests/double/service_double.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How the program is started, beyond its arguments and environment.
enum class Start {
  plain,
  // close_range refused with ENOSYS, as an older kernel or a sandbox's filter does, for the
  // program and everything it starts; under a limit on descriptors as high as the test may set
  // it (containers often set a billion), where closing a number far above any open one ends the
  // process that tries.
  no_close_range,
  // SIGHUP ignored, as under nohup.
  nohup,
  // SIGCHLD ignored, as some launchers pass it on.
  no_child_signal,
  // pidfd_open refused with ENOSYS, as kernels before 5.3 (still shipped by long-lived
  // distributions) and older sandbox filters answer, for the program and everything it starts.
  no_pidfd,
  // Started with its standard input, output and error closed, as some launchers do.
  no_stdio,
};

// Far above any descriptor the programs open, far below the limit `refuse_close_range` sets.
constexpr unsigned kFarDescriptor = 1024;

// Raises this process's limit on descriptors as far as it may go (the system's ceiling where the
// test may raise the hard limit, else the hard limit), then makes close_range fail with ENOSYS,
// and a close() of a number from kFarDescriptor up to that limit end the process, for this
// process and every process it starts: a process that closes every number up to the limit does
// not get past it, one that closes only what is open never comes near it.
bool refuse_close_range() {
  rlimit files{};
  unsigned ceiling = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
  files.rlim_cur = files.rlim_max = ceiling;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  }
  if (files.rlim_cur < 4 * kFarDescriptor) return false;
  const auto limit = static_cast<unsigned>(std::min<rlim_t>(files.rlim_cur, UINT_MAX));
  return ondix::base::testing::install_syscall_filter({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close, 0, 4),
      // The descriptor's number: the low half of the first argument.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFarDescriptor, 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, limit, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

// Makes pidfd_open fail with ENOSYS for this process and every process it starts.
bool refuse_pidfd() { return ondix::base::testing::answer_syscall_with(SYS_pidfd_open, ENOSYS); }

// Starts `args` in a process group of its own, its standard output and error (the log, and the
// watcher's lines) into `output` when named; its number.
pid_t start_group(std::vector<std::string> args, std::vector<std::string> env,
                  Start how = Start::plain, const fs::path& output = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (!output.empty()) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    }
    if (how == Start::no_close_range && !refuse_close_range()) ::_exit(126);
    if (how == Start::no_pidfd && !refuse_pidfd()) ::_exit(126);
    if (how == Start::nohup) ::signal(SIGHUP, SIG_IGN);
    if (how == Start::no_child_signal) ::signal(SIGCHLD, SIG_IGN);
    for (auto& e : env) ::putenv(e.data());
    if (how == Start::no_stdio) ::close(0), ::close(1), ::close(2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

// Runs `args` in a process group of its own and waits, bounded, until every process of that
// group has ended: the program, the watcher the install leaves behind (this test process adopts
// it) and whatever the watcher starts. The first process's exit status, or -1.
int run_all(std::vector<std::string> args, std::vector<std::string> env = {},
            Start how = Start::plain, const fs::path& output = {}) {
  const pid_t pid = start_group(std::move(args), std::move(env), how, output);
  auto ended = std::async(std::launch::async, [pid] {
    int first = -1, status = 0;
    for (pid_t p; (p = ::waitpid(-pid, &status, 0)) > 0 || errno == EINTR;)
      if (p == pid) first = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return first;
  });
  if (ended.wait_for(60s) == std::future_status::ready) return ended.get();
  ::kill(-pid, SIGKILL);
  ended.get();
  ADD_FAILURE() << "tempo esgotado";
  return -2;
}

// A program folder with the probe as the installed program, and a service that announces
// version 0.3.0 with `package` signed by a key of the test's own.
struct Installation {
  explicit Installation(const std::string& package_text) {
    std::string t = (fs::temp_directory_path() / "ondix-instalacao-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    bin = dir / "bin";
    program = bin / "ondix-viewer";
    out = dir / "saida.txt";
    profile = dir / "perfil";
    fs::create_directories(bin);
    fs::create_directories(profile);
    // The probe is large: a second name for it where the folders allow, else a copy.
    std::error_code ec;
    fs::create_hard_link(ONDIX_SONDA, program, ec);
    if (ec) fs::copy_file(ONDIX_SONDA, program);
    EXPECT_EQ(::stat(program.c_str(), &before), 0);
    EXPECT_EQ(run_all({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s",
                       (dir / "k.sec").string()}),
              0);
    std::ofstream(dir / "pacote") << package_text;
    EXPECT_EQ(run_all({"minisign", "-S", "-s", (dir / "k.sec").string(), "-m",
                       (dir / "pacote").string(), "-t", "versao:0.3.0"}),
              0);
    std::istringstream pub(read_file(dir / "k.pub"));
    std::getline(pub, key);
    std::getline(pub, key);

    ondix::testing::ServedFile package;
    package.body = package_text;
    service.serve_file("/pacotes/ondix-viewer", package);
    const std::string sig = read_file(dir / "pacote.minisig");
    std::string escaped;
    for (char ch : sig) {
      if (ch == '\n')
        escaped += "\\n";
      else if (ch == '"' || ch == '\\')
        escaped += std::string("\\") + ch;
      else
        escaped += ch;
    }
    ondix::testing::ServedFile manifest;
    manifest.content_type = "application/json";
    manifest.body = "{\"versao\":\"0.3.0\",\"url\":\"" + service.base_url() +
                    "pacotes/ondix-viewer\",\"assinatura\":\"" + escaped + "\"}";
    service.serve_file("/atualizacoes/latest.json", manifest);
  }
  ~Installation() { fs::remove_all(dir); }

  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back("ONDIX_TESTE_MANIFESTO=" + service.base_url() + "atualizacoes/latest.json");
    more.push_back("ONDIX_TESTE_CHAVE_ATUALIZACAO=" + key);
    more.push_back("ONDIX_TESTE_SAIDA=" + out.string());
    more.push_back(std::string("ONDIX_TESTE_SONDA=") + ONDIX_SONDA);
    more.push_back("ONDIX_TESTE_PERFIL=" + profile.string());
    return more;
  }
  std::vector<std::string> args() const { return {program.string(), "primeiro", "com espaço"}; }
  // `lines` as the output file holds them; @ stands for the program's path.
  std::string expected(std::vector<std::string> lines) const {
    std::string text;
    for (auto line : lines) {
      if (auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, program.string());
      text += line + "\n";
    }
    return text;
  }
  // The program is the very file it was before, and nothing of the install is left beside it.
  void expect_old_program_back() const {
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, before.st_ino);
    expect_nothing_beside();
  }
  void expect_nothing_beside() const {
    for (auto& e : fs::directory_iterator(bin))
      EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    // Nor any temporary of the failure record.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(downloads(), ec))
      EXPECT_FALSE(e.path().filename().string().find(".tmp") != std::string::npos) << e.path();
  }
  // Where the probe keeps its downloads and the failure record.
  fs::path downloads() const { return bin / "baixados"; }
  std::string record() const { return read_file(downloads() / "falha.json"); }

  fs::path dir, bin, program, out, profile;
  struct stat before {};
  std::string key;
  ondix::testing::ServiceDouble service;
};

// The package records its start like the probe ("pacote|$0|arguments").
const std::string kRecordStart =
    "#!/bin/sh\n{ printf 'pacote|%s' \"$0\"; printf '|%s' \"$@\"; echo; } >> "
    "\"$ONDIX_TESTE_SAIDA\"\n";

struct Case {
  std::string name;
  std::string package;
  // The lines of the output file after every process ended; @ stands for the program's path.
  std::vector<std::string> lines;
  bool replaced;  // the program is the package afterwards, else the old program is back
  // Each start of the probe on the profile it holds: whether the profile was free at its start
  // (another program could have taken it) and whether the probe then held it.
  std::vector<std::string> profile;
  std::vector<std::string> env = {};
  Start how = Start::plain;
};

TEST(UpdateInstall, TheNewProgramStaysOnlyWhenItReportsItsStart) {
  const std::vector<Case> cases = {
      {"começa e avisa",
       kRecordStart + "printf k > \"/proc/self/fd/$ONDIX_INICIO_ATUALIZACAO\"\n",
       {"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço"},
       true,
       {"livre|held"}},
      // The old program back tells of the version that did not start.
      {"sai logo",
       kRecordStart + "exit 1\n",
       {"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço", "sonda|primeiro|com espaço",
        "falhou|0.3.0"},
       false,
       // The watcher starts the old program again once the new one has ended.
       {"livre|held", "livre|held"}},
      // The new program is the probe itself, which reports its start the way the application
      // does.
      {"o programa avisa",
       "#!/bin/sh\nexec \"$ONDIX_TESTE_SONDA\" \"$@\"\n",
       {"sonda|primeiro|com espaço", "sonda|primeiro|com espaço"},
       true,
       // The new program holds the profile from its start, with no moment free in between.
       {"livre|held", "ocupado|held"}},
      {"exec falha",
       "#!/caminho/que/nao/existe\n",
       {"sonda|primeiro|com espaço", "sonda|primeiro|com espaço", "falhou|0.3.0"},
       false,
       {"livre|held", "ocupado|held"}},
      // Started, never reports: ended once the time to report is over.
      {"nunca avisa",
       kRecordStart + "exec sleep 600\n",
       {"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço", "sonda|primeiro|com espaço",
        "falhou|0.3.0"},
       false,
       // The program that never reported is ended before the old one starts again.
       {"livre|held", "livre|held"},
       {"ONDIX_TESTE_PRAZO_MS=1500"}},
      // Ignores the request to end: killed.
      {"nunca avisa e não sai",
       kRecordStart + "trap '' TERM\nexec sleep 600\n",
       {"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço", "sonda|primeiro|com espaço",
        "falhou|0.3.0"},
       false,
       // The program that never reported is ended before the old one starts again.
       {"livre|held", "livre|held"},
       {"ONDIX_TESTE_PRAZO_MS=1500"}},
      // Where close_range is refused, the watcher still lets go of everything of the program's
      // (the profile's lock among it) at once, closing only what is open whatever the limit on
      // descriptors; the old program gets none of the new one's time to report.
      {"sem close_range",
       "#!/bin/sh\nexec \"$ONDIX_TESTE_SONDA\" \"$@\"\n",
       {"sonda|primeiro|com espaço", "sonda|primeiro|com espaço"},
       true,
       {"livre|held", "ocupado|held"},
       {"ONDIX_TESTE_PRAZO_MS=20000"},
       Start::no_close_range},
      // The watcher that closed its way up to the limit would not live to put the old one back.
      {"sem close_range e sai logo",
       kRecordStart + "exit 1\n",
       {"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço", "sonda|primeiro|com espaço",
        "falhou|0.3.0"},
       false,
       {"livre|held", "livre|held"},
       {},
       Start::no_close_range},
      // Without a process handle the watcher still waits, bounded, for the program that did not
      // report to be gone, killing it when it ignores the request to end, before the old program
      // starts: never both at once on one profile. It outlives the grace for its request to end.
      {"sem pidfd, nunca avisa e não sai",
       kRecordStart + "trap '' TERM\nexec sleep 9\n",
       {"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço", "sonda|primeiro|com espaço",
        "falhou|0.3.0"},
       false,
       {"livre|held", "livre|held"},
       {"ONDIX_TESTE_PRAZO_MS=1500"},
       Start::no_pidfd},
      // A launcher that closed the standard streams leaves their numbers to the program's own
      // descriptors: the report pipe and the profile's lock handed over to the new program are
      // still taken by it, which stays.
      {"sem entrada e saídas",
       "#!/bin/sh\nexec \"$ONDIX_TESTE_SONDA\" \"$@\"\n",
       {"sonda|primeiro|com espaço", "sonda|primeiro|com espaço"},
       true,
       {"livre|held", "ocupado|held"},
       {"ONDIX_TESTE_PRAZO_MS=3000"},
       Start::no_stdio},
  };
  // The watcher is adopted by this process when the program that started it is replaced.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in(c.package);
    run_all(in.args(), in.env(c.env), c.how);
    EXPECT_EQ(read_file(in.out), in.expected(c.lines));
    std::string profile_expected;
    for (const auto& line : c.profile) profile_expected += line + "\n";
    EXPECT_EQ(read_file(in.profile / "trava"), profile_expected);
    struct stat st {};
    ASSERT_EQ(::stat(in.program.c_str(), &st), 0);
    // The package, or the very file that was the program before.
    if (!c.replaced)
      EXPECT_EQ(st.st_ino, in.before.st_ino);
    else if (st.st_size != static_cast<off_t>(c.package.size()))
      ADD_FAILURE() << "o programa não é o pacote";
    else
      EXPECT_EQ(read_file(in.program), c.package);
    // The package is made executable for all; the program put back keeps the mode it had (its
    // build's umask gave it).
    EXPECT_EQ(st.st_mode & 0777, c.replaced ? 0755u : in.before.st_mode & 0777);
    // Neither the new program's copy nor the old program's is left beside it.
    in.expect_nothing_beside();
  }
}

// The new program ends before its report and the old program's copy is gone by then: what is in
// place is the program that just failed, which is not started again; the record says the old
// one was not put back, and the next program started on it tells so.
TEST(UpdateInstall, AnOldProgramThatCannotBePutBackLeavesNothingStartedAndSaysSo) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string package =
      kRecordStart + "rm -f \"${0%/*}\"/.ondix-viewer.atualizacao-*-anterior\nexit 1\n";
  Installation in(package);
  run_all(in.args(), in.env());
  EXPECT_EQ(read_file(in.out),
            in.expected({"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço"}));
  EXPECT_EQ(read_file(in.program), package);
  EXPECT_EQ(in.record(), "{\"versao\":\"0.3.0\",\"avisar\":true,\"restaurada\":false}\n");
  in.expect_nothing_beside();

  // Whatever program the person starts next there (here the probe again) tells of both.
  fs::remove(in.program);
  fs::copy_file(ONDIX_SONDA, in.program);
  EXPECT_EQ(run_all(in.args(), in.env()), 0);
  EXPECT_EQ(read_file(in.out),
            in.expected({"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço",
                         "sonda|primeiro|com espaço", "falhou|0.3.0|não restaurada"}));
  EXPECT_EQ(in.record(), "{\"versao\":\"0.3.0\",\"avisar\":false,\"restaurada\":false}\n");
}

// The processes of group `group` other than its leader.
std::vector<pid_t> others_in_group(pid_t group) {
  std::vector<pid_t> found;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    const pid_t pid = std::stoi(name);
    if (pgrp == group && pid != group && state != 'Z') found.push_back(pid);
  }
  return found;
}

// Waits, bounded, for the child `pid` to end and reaps it; false when it did not end.
bool reap(pid_t pid, std::chrono::milliseconds bound) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
  ::close(fd);
  int status = 0;
  if (ended) ::waitpid(pid, &status, 0);
  return ended;
}

// A FIFO of the test's at `path`, between the test and the programs it starts: opened for
// `flags` so that the open never waits (O_RDONLY | O_NONBLOCK: the test hears on it that a program
// got somewhere; O_RDWR: the test tells a program waiting on it to go on, and the program's open
// for reading does not wait either).
class Fifo {
 public:
  Fifo(fs::path at, int flags) : path(std::move(at)) {
    if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), flags | O_CLOEXEC);
  }
  ~Fifo() { close(); }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Whether something was written on it within the bound.
  bool heard(std::chrono::milliseconds bound = 30s) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
  }
  bool tell() { return ::write(fd_, "1\n", 2) == 2; }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  const fs::path path;

 private:
  int fd_ = -1;
};

// The session ends (the watcher is told to end first) while the new program has not reported its
// start: the old program is back in place when the watcher is gone, and the next start of the
// program runs it and tells of the version that did not start.
TEST(UpdateInstall, AWatcherToldToEndPutsTheOldProgramBackFirst) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    // The new program says it runs on a pipe of the test's, then hangs.
    const std::string package =
        kRecordStart + "echo pronto > \"$ONDIX_TESTE_PRONTO\"\nexec sleep 600\n";
    Installation in(package);
    Fifo ready(in.dir / "pronto", O_RDONLY | O_NONBLOCK);
    ASSERT_TRUE(ready.ok());
    const pid_t group =
        start_group(in.args(), in.env({"ONDIX_TESTE_PRONTO=" + ready.path.string()}));
    ASSERT_TRUE(ready.heard()) << "o programa novo não começou";
    ready.close();
    const auto watchers = others_in_group(group);
    ASSERT_EQ(watchers.size(), 1u);
    ASSERT_EQ(::kill(watchers[0], signal), 0);
    EXPECT_TRUE(reap(watchers[0], 10s));
    in.expect_old_program_back();
    // The session's end reaches the hung program too.
    ::kill(group, SIGKILL);
    EXPECT_TRUE(reap(group, 10s));
    EXPECT_TRUE(others_in_group(group).empty());
    EXPECT_EQ(read_file(in.out),
              in.expected({"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço"}));

    EXPECT_EQ(run_all(in.args(), in.env()), 0);
    EXPECT_EQ(read_file(in.out),
              in.expected({"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço",
                           "sonda|primeiro|com espaço", "falhou|0.3.0"}));
    in.expect_old_program_back();
  }
}

}  // namespace

namespace {

// A program started under nohup ignores SIGHUP, and so does its watcher: a SIGHUP is not the end
// of its session, and the new program that then reports its start stays.
TEST(UpdateInstall, AWatcherUnderNohupPassesOverSighup) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The new program says it runs, then reports its start when the test tells it to.
  const std::string package = kRecordStart +
                              "echo pronto > \"$ONDIX_TESTE_PRONTO\"\n"
                              "read x < \"$ONDIX_TESTE_AVISAR\"\n"
                              "printf k > \"/proc/self/fd/$ONDIX_INICIO_ATUALIZACAO\"\n"
                              "exec sleep 600\n";
  Installation in(package);
  Fifo ready(in.dir / "pronto", O_RDONLY | O_NONBLOCK), report(in.dir / "avisar", O_RDWR);
  ASSERT_TRUE(ready.ok());
  ASSERT_TRUE(report.ok());
  const pid_t group = start_group(in.args(),
                                  in.env({"ONDIX_TESTE_PRONTO=" + ready.path.string(),
                                          "ONDIX_TESTE_AVISAR=" + report.path.string()}),
                                  Start::nohup);
  ASSERT_TRUE(ready.heard()) << "o programa novo não começou";
  ready.close();
  const auto watchers = others_in_group(group);
  ASSERT_EQ(watchers.size(), 1u);
  ASSERT_EQ(::kill(watchers[0], SIGHUP), 0);
  // Kept open until the new program is gone: the line would be dropped if the FIFO were closed
  // before it opened it.
  ASSERT_TRUE(report.tell());
  EXPECT_TRUE(reap(watchers[0], 10s));
  EXPECT_EQ(read_file(in.program), package);
  in.expect_nothing_beside();
  ::kill(group, SIGKILL);
  EXPECT_TRUE(reap(group, 10s));
  report.close();
  EXPECT_EQ(read_file(in.out),
            in.expected({"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço"}));
  EXPECT_FALSE(fs::exists(in.downloads() / "falha.json"));
}

}  // namespace

namespace {

// A cgroup (v1) of the test's own under `hierarchy`; at its end the processes still in it are
// thawed, killed and reaped, and it is removed.
struct Cgroup {
  explicit Cgroup(const fs::path& hierarchy)
      : dir(hierarchy / ("ondix-instalacao-" + std::to_string(::getpid()))) {
    std::error_code ec;
    fs::create_directory(dir, ec);
    EXPECT_FALSE(ec) << dir << ": " << ec.message();
  }
  ~Cgroup() {
    if (fs::exists(dir / "freezer.state")) set("freezer.state", "THAWED");
    std::istringstream procs(read_file(dir / "cgroup.procs"));
    // Left only by a failed check; this process adopted them all.
    for (pid_t pid; procs >> pid;) {
      ::kill(pid, SIGKILL);
      reap(pid, 10s);
    }
    EXPECT_EQ(::rmdir(dir.c_str()), 0) << dir << ": " << std::strerror(errno);
  }
  bool set(const std::string& file, const std::string& value) const {
    const int fd = ::open((dir / file).c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok =
        fd >= 0 && ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    if (fd >= 0) ::close(fd);
    return ok;
  }
  std::string get(const std::string& file) const { return read_file(dir / file); }

  fs::path dir;
};

// Where no process more may be made for the program when it restarts, its watcher cannot be
// started: the new program is never started, and the old one is back in place, starts again with
// the same arguments and tells of the version that did not start. So too when the program ignores
// SIGCHLD (its launcher did), and the end of the process that was to start the watcher cannot be
// waited for.
TEST(UpdateInstall, WithoutAWatcherTheNewProgramIsNeverStarted) {
  const fs::path pids = "/sys/fs/cgroup/pids";
  if (::access(pids.c_str(), W_OK) != 0)
    GTEST_SKIP() << pids << " não é gravável: sem como limitar os processos do programa";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const Start how : {Start::plain, Start::no_child_signal}) {
    SCOPED_TRACE(how == Start::plain ? "comum" : "SIGCHLD ignorado");
    Installation in(kRecordStart + "exit 1\n");
    Cgroup tasks(pids);
    Fifo before(in.dir / "antes", O_RDONLY | O_NONBLOCK), go(in.dir / "reiniciar", O_RDWR);
    ASSERT_TRUE(before.ok());
    ASSERT_TRUE(go.ok());
    const pid_t group = start_group(in.args(),
                                    in.env({"ONDIX_TESTE_ANTES_REINICIO=" + before.path.string(),
                                            "ONDIX_TESTE_REINICIAR=" + go.path.string()}),
                                    how);
    // The probe makes no process before its restart: moved now, it takes all it is with it.
    ASSERT_TRUE(tasks.set("cgroup.procs", std::to_string(group)));
    ASSERT_TRUE(before.heard()) << "a sonda não chegou ao reinício";
    before.close();
    // Room for one task beside what the probe is now (its threads among it): the first of the two
    // forks, and not the watcher's.
    const int now = std::atoi(tasks.get("pids.current").c_str());
    ASSERT_GT(now, 0);
    ASSERT_TRUE(tasks.set("pids.max", std::to_string(now + 1)));
    // Kept open until the probe is gone: a FIFO that nobody holds open drops what was written to
    // it, and the probe may open it only after this line was written.
    ASSERT_TRUE(go.tell());
    EXPECT_TRUE(reap(group, 30s));
    go.close();
    EXPECT_TRUE(others_in_group(group).empty());
    EXPECT_EQ(read_file(in.out), in.expected({"sonda|primeiro|com espaço",
                                              "sonda|primeiro|com espaço", "falhou|0.3.0"}));
    in.expect_old_program_back();
    // Written by the undoing, then taken by the start that told of it.
    EXPECT_EQ(in.record(), "{\"versao\":\"0.3.0\",\"avisar\":false,\"restaurada\":true}\n");
  }
}

// A folder with something in it stands at the failure record's name: each start leaves it there
// and says so once; the watcher that cannot put its record there says so too, and still puts the
// old program back and starts it.
TEST(UpdateInstall, ARecordThatCannotBePutInPlaceIsSaid) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Installation in(kRecordStart + "exit 1\n");
  fs::create_directories(in.downloads() / "falha.json" / "algo");
  const fs::path output = in.dir / "registro.txt";
  run_all(in.args(), in.env(), Start::plain, output);
  EXPECT_EQ(read_file(in.out),
            in.expected({"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço",
                         "sonda|primeiro|com espaço"}));
  in.expect_old_program_back();
  EXPECT_TRUE(fs::exists(in.downloads() / "falha.json" / "algo"));
  const std::string log = read_file(output);
  EXPECT_NE(log.find("warning ondix_viewer::app::atualizacao: falha ao gravar o registro da "
                     "atualização que não iniciou registro=" +
                     (in.downloads() / "falha.json").string() + "\n"),
            std::string::npos)
      << log;
  std::size_t kept = 0;
  for (auto at = log.find("pasta no lugar do registro da atualização; mantida");
       at != std::string::npos; at = log.find("pasta no lugar do registro", at + 1))
    ++kept;
  EXPECT_EQ(kept, 2u) << log;
  EXPECT_EQ(log.find("registro da atualização ilegível"), std::string::npos) << log;
}

// The new program, never reporting its start, is still not gone after being killed (frozen, it
// dies only once thawed): the watcher puts the old program back and leaves the record, but starts
// nothing and says so; the next start of the program runs the old one.
TEST(UpdateInstall, ANewProgramThatOutlivesItsKillIsNotFollowedByTheOldOne) {
  const fs::path freezer = "/sys/fs/cgroup/freezer";
  if (::access(freezer.c_str(), W_OK) != 0)
    GTEST_SKIP() << freezer << " não é gravável: sem como congelar o programa novo";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Installation in(kRecordStart + "echo pronto > \"$ONDIX_TESTE_PRONTO\"\nexec sleep 600\n");
  Cgroup frozen(freezer);
  const fs::path errors = in.dir / "erros.txt";
  Fifo ready(in.dir / "pronto", O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(ready.ok());
  // Time enough to freeze the new program before the watcher turns to it.
  const pid_t group = start_group(
      in.args(), in.env({"ONDIX_TESTE_PRONTO=" + ready.path.string(), "ONDIX_TESTE_PRAZO_MS=3000"}),
      Start::plain, errors);
  ASSERT_TRUE(ready.heard()) << "o programa novo não começou";
  ready.close();
  const auto watchers = others_in_group(group);
  ASSERT_EQ(watchers.size(), 1u);
  // The new program is the group's first process, replaced in place.
  ASSERT_TRUE(frozen.set("cgroup.procs", std::to_string(group)));
  ASSERT_TRUE(frozen.set("freezer.state", "FROZEN"));
  // Freezing completes without notice: its state is read until it says so, bounded.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (frozen.get("freezer.state") != "FROZEN\n" && std::chrono::steady_clock::now() < until) {
  }
  ASSERT_EQ(frozen.get("freezer.state"), "FROZEN\n");
  // The bound, then the waits after SIGTERM and after SIGKILL.
  EXPECT_TRUE(reap(watchers[0], 30s));
  EXPECT_TRUE(others_in_group(group).empty());
  EXPECT_FALSE(reap(group, 0ms)) << "o programa novo terminou congelado";
  in.expect_old_program_back();
  EXPECT_EQ(read_file(in.out),
            in.expected({"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço"}));
  EXPECT_EQ(in.record(), "{\"versao\":\"0.3.0\",\"avisar\":true,\"restaurada\":true}\n");
  EXPECT_NE(read_file(errors).find("warning ondix_viewer::app::atualizacao: a versão nova não "
                                   "terminou; a versão anterior foi restaurada, mas não iniciada "
                                   "programa=" +
                                   in.program.string() + "\n"),
            std::string::npos)
      << read_file(errors);
  // Thawed, the killed program ends.
  ASSERT_TRUE(frozen.set("freezer.state", "THAWED"));
  EXPECT_TRUE(reap(group, 10s));

  EXPECT_EQ(run_all(in.args(), in.env()), 0);
  EXPECT_EQ(read_file(in.out),
            in.expected({"sonda|primeiro|com espaço", "pacote|@|primeiro|com espaço",
                         "sonda|primeiro|com espaço", "falhou|0.3.0"}));
  in.expect_old_program_back();
}

}  // namespace
