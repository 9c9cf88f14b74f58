// A stand-in routing core for the start and stop tests: it plays the transcript in the file
// "transcript" of its working folder, one command per line:
//   read-frame          read the configuration frame from standard input, keep it as "frame.json"
//   out TEXT            write TEXT and a line feed on standard output ("\n", "\xHH" escapes)
//   raw TEXT            write TEXT on standard output without a line feed
//   err TEXT            write TEXT and a line feed on standard error
//   sleep MS            wait
//   close-out           close standard output
//   wait-stop           read standard input until it ends (the stop signal)
//   hang                wait forever, ignoring standard input
//   pid                 write the own process id to "core.pid"
//   env NAME            write the variable's value (or "<unset>") to "env-NAME"
//   iface-up            make an interface whose alias is the frame's TUN name
//   iface-down          remove it again
//   exit CODE           end with that exit code (the default at the end is 0)
// Linux only: it uses the ip tool for the interface.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == 'n') {
        out.push_back('\n');
        ++i;
        continue;
      }
      if (text[i + 1] == 'x' && i + 3 < text.size()) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, into + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string frame_interface_name() {
  std::ifstream in("frame.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = "\"interface_name\":\"";
  const auto at = text.find(key);
  if (at == std::string::npos) return {};
  const auto end = text.find('"', at + key.size());
  return text.substr(at + key.size(), end - at - key.size());
}

int run(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int null_fd = ::open("/dev/null", 0);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main() {
  std::ifstream script("transcript");
  std::string line;
  while (std::getline(script, line)) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "read-frame") {
      char header[4];
      if (!read_exact(0, header, 4)) return 90;
      const std::uint32_t size =
          static_cast<std::uint8_t>(header[0]) |
          (static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[1])) << 8) |
          (static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[2])) << 16) |
          (static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[3])) << 24);
      std::string frame(size, '\0');
      if (!read_exact(0, frame.data(), size)) return 91;
      std::ofstream("frame.json", std::ios::binary) << frame;
    } else if (command == "out") {
      write_all(1, unescape(arg) + "\n");
    } else if (command == "raw") {
      write_all(1, unescape(arg));
    } else if (command == "err") {
      write_all(2, unescape(arg) + "\n");
    } else if (command == "sleep") {
      ::usleep(static_cast<useconds_t>(std::stoi(arg)) * 1000);
    } else if (command == "close-out") {
      ::close(1);
    } else if (command == "wait-stop") {
      char buffer[256];
      while (::read(0, buffer, sizeof buffer) > 0) {
      }
    } else if (command == "hang") {
      for (;;) ::pause();
    } else if (command == "pid") {
      std::ofstream("core.pid") << ::getpid();
    } else if (command == "env") {
      const char* value = std::getenv(arg.c_str());
      std::ofstream("env-" + arg) << (value != nullptr ? value : "<unset>");
    } else if (command == "iface-up") {
      const std::string alias = frame_interface_name();
      // A veth pair stands in for the TUN device (kernels here may lack the dummy driver).
      run({"ip", "link", "add", "ovfake0", "type", "veth", "peer", "name", "ovfake1"});
      run({"ip", "link", "set", "ovfake0", "alias", alias});
      run({"ip", "link", "set", "ovfake1", "up"});
      run({"ip", "link", "set", "ovfake0", "up"});
    } else if (command == "iface-down") {
      run({"ip", "link", "del", "ovfake0"});
    } else if (command == "exit") {
      return std::stoi(arg);
    }
  }
  return 0;
}
