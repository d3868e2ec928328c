/*
 * Starts a program with its standard streams tied to pipes, feeds it input and gathers its output.
 * RunProcess forks; the child goes into childExec, which does not return, while the parent lets
 * pump move the data and only then waits for the child. Waiting first could hang once the child
 * had filled a pipe.
 */
#include "testing/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vellum::testing {
namespace {

void childExec(const std::vector<std::string>& argv, const ProcessOptions& options, int in, int out,
               int err) {
  // The copies made by dup2 lack the close-on-exec flag, so they outlive execv while the original
  // pipe ends do not.
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  for (const std::string& setting : options.env) putenv(const_cast<char*>(setting.c_str()));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // Reached only when execv fails. It does not search PATH, so argv[0] must be a path.
  _exit(127);
}

// Feeds input and drains both outputs together, so that no pipe fills up.
void pump(int in, int out, int err, const std::string& input, ProcessResult& result) {
  size_t sent = 0;
  if (input.empty()) close(in), in = -1;
  char buf[65536];
  while (out >= 0 || err >= 0) {
    // poll ignores a negative descriptor, so setting a closed one to -1 retires its slot.
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[k].fd);
        (k == 0 ? out : err) = -1;
      } else {
        (k == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
    if (in >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The write end does not block, so that a program that writes while
      // it reads (a compressor) is drained meanwhile.
      ssize_t n = write(in, input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
      // A full pipe (EAGAIN) is tried again after the next poll. Another error, such as EPIPE from
      // a program that stopped reading, ends the input; closing gives the program its end of file.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) close(in), in = -1;
    }
  }
  if (in >= 0) close(in);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    result.err = "pipe failed";
    return result;
  }
  // A write to a program that has exited then returns EPIPE and does not kill the test process.
  signal(SIGPIPE, SIG_IGN);
  pid_t pid = fork();
  if (pid == 0) childExec(argv, options, inPipe[0], outPipe[1], errPipe[1]);
  close(inPipe[0]);
  fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  // While the parent held these write ends, pump would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  pump(inPipe[1], outPipe[0], errPipe[0], options.input, result);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace vellum::testing
