// The process the attribution tests look for.
//   hold <port>             connects a TCP socket to 127.0.0.1:<port>, binds a UDP socket to
//                           127.0.0.1, prints both local ports and waits for standard input to end
//   spawn <program> <args>  runs the program with the arguments and waits for it
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

unsigned short local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

int hold(int port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<unsigned short>(port));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  if (tcp < 0 || ::connect(tcp, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return 2;
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return 3;
  std::printf("%u %u\n", local_port(tcp), local_port(udp));
  std::fflush(stdout);
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return hold(std::atoi(argv[2]));
  if (argc >= 3 && std::strcmp(argv[1], "spawn") == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execv(argv[2], argv + 2);
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  return 64;
}
