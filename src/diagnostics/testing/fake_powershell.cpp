// A stand-in for powershell.exe in the tests of the collector runner. It accepts exactly the
// command line the runner builds, unwraps the script, and plays what that script is expected to
// print: the eight collector scripts are recognised by what they ask Windows for, and a test
// script "#fake:<action>" asks for one behaviour (output, byte-order marks, floods, hangs, exit
// codes, script errors, a child left holding the output).
//
// OVRIM_FAKE_PS_FAIL=<category>:<hresult> makes every collector script fail as the wrapper
// reports a PowerShell error; OVRIM_FAKE_PS_INCIDENTS=<n> sets how many matching crash events the
// os-incidents script finds.

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr std::string_view kPrefix =
    "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=[Text.UTF8Encoding]::new(); try {";
constexpr std::string_view kSuffix =
    "} catch { @{collectorError=$true;errorCategory=[int]$_.CategoryInfo.Category;"
    "osCode=$_.Exception.HResult} | ConvertTo-Json -Compress; exit 1 }";
constexpr int kBadCommandLine = 97;

void out(std::string_view text) {
#ifdef _WIN32
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    std::_Exit(2);
#else
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n <= 0) std::_Exit(2);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
#endif
}

[[noreturn]] void script_error(std::string_view category, std::string_view hresult) {
  out(std::string(R"({"collectorError":true,"errorCategory":)") + std::string(category) +
      R"(,"osCode":)" + std::string(hresult) + "}\r\n");
  std::exit(1);
}

[[noreturn]] void hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::string incidents(int matching) {
  std::string records;
  const int kept = matching < 5 ? matching : 5;
  for (int i = 0; i < kept; ++i) {
    if (i > 0) records += ",";
    records += R"({"app":"quillet.exe","exceptionCode":"c0000005","id":1000,"module":"ntdll.dll",)"
               R"("moduleVersion":"10.0.19041.1","offset":"0x1a2b","processId":"0x)" +
               std::to_string(1000 + i) + R"(","reportId":"00000000-0000-0000-0000-00000000000)" +
               std::to_string(i) + R"(","time":"2026-12-16T10:00:0)" + std::to_string(i) +
               R"(.0000000Z"})";
  }
  const int scanned = matching + 3;  // events of other programs are read and left out
  return R"({"bounded":)" + std::string(matching > 5 ? "true" : "false") + R"(,"records":[)" +
         records + R"(],"requestedDays":7,"scanLimit":256,"scanned":)" + std::to_string(scanned) +
         "}";
}

// Plays one of the eight collector scripts.
bool play_collector(std::string_view script) {
  if (const char* fail = std::getenv("OVRIM_FAKE_PS_FAIL")) {
    const std::string_view failure(fail);
    const auto colon = failure.find(':');
    script_error(failure.substr(0, colon), failure.substr(colon + 1));
  }
  if (script.find("Get-DnsClientServerAddress") != std::string_view::npos) {
    out(R"([{"InterfaceIndex":12,"AddressFamily":2,"ServerAddresses":["192.0.2.53"]},)"
        R"({"InterfaceIndex":12,"AddressFamily":23,"ServerAddresses":[]}])");
  } else if (script.find("Internet Settings") != std::string_view::npos) {
    out(R"({"ProxyEnable":1,"ProxyServer":"http://alice:secret@proxy.example:8080/path?q=1",)"
        R"("AutoConfigURL":"https://wpad.example/proxy.pac"})");
  } else if (script.find("Get-NetAdapterBinding") != std::string_view::npos) {
    out(R"([{"Name":"Ethernet","InterfaceDescription":"Intel(R) Ethernet","ComponentID":)"
        R"("ms_tcpip","Enabled":true}])");
  } else if (script.find("Win32_OperatingSystem") != std::string_view::npos) {
    out("\xEF\xBB\xBF");  // Windows PowerShell sets UTF-8 output with a byte-order mark
    out(R"({"nativeArchitecture":null,"version":"10.0.19045","architecture":"64-bit",)"
        R"("processorArchitecture":"AMD64","build":"19045","webView2":["131.0.2903.86"]})");
  } else if (script.find("Win32_Service") != std::string_view::npos) {
    out(R"({"State":"Running","StartMode":"Auto","ExitCode":0,"ProcessId":4242})");
  } else if (script.find("Service Control Manager") != std::string_view::npos) {
    out(R"([{"id":7036,"time":"2026-12-16T09:00:00.0000000Z"}])");
  } else if (script.find("LogName='Application'") != std::string_view::npos) {
    const char* n = std::getenv("OVRIM_FAKE_PS_INCIDENTS");
    out(incidents(n != nullptr ? std::atoi(n) : 0));
  } else if (script.find("Get-Process -Id ") != std::string_view::npos) {
    const std::size_t at = script.find("Get-Process -Id ") + 16;
    std::string pid;
    while (at + pid.size() < script.size() && script[at + pid.size()] >= '0' &&
           script[at + pid.size()] <= '9')
      pid += script[at + pid.size()];
    if (pid.empty()) script_error("13", "-2146233087");  // the placeholder was left in
    out(R"({"modules":[{"base":140694538682368,"locationCategory":"programFiles","name":)"
        R"("quillet.exe","signatureStatus":"Valid","signerThumbprint":"AB12","size":4096,)"
        R"("version":"0.4.5"}],"processId":)" +
        pid + R"(,"scope":"collector process"})");
  } else {
    return false;
  }
  std::exit(0);
}

// Plays a "#fake:<action>" test script.
void play_test(std::string_view action) {
  auto take = [&action]() {
    const auto colon = action.find(':');
    std::string_view head = action.substr(0, colon);
    action = colon == std::string_view::npos ? std::string_view() : action.substr(colon + 1);
    return std::string(head);
  };
  const std::string verb = take();
  if (verb == "json") {
    out(action);
  } else if (verb == "boms") {
    const int n = std::stoi(take());
    for (int i = 0; i < n; ++i) out("\xEF\xBB\xBF");
    out(action);
  } else if (verb == "bytes") {  // a JSON string of exactly n bytes
    const std::size_t n = std::stoul(take());
    out("\"" + std::string(n - 2, 'a') + "\"");
  } else if (verb == "empty") {
  } else if (verb == "text") {
    out(action);
  } else if (verb == "error") {
    const std::string category = take();
    script_error(category, action);
  } else if (verb == "exit") {
    out("{}");
    std::exit(std::stoi(std::string(action)));
  } else if (verb == "hang") {
    hang();
  } else if (verb == "flood") {
    const std::string block(65536, 'x');
    for (;;) out(block);
#ifndef _WIN32
  } else if (verb == "grandchild") {  // a child keeps the output open after this process ends
    const pid_t child = ::fork();
    if (child == 0) {
      std::ofstream(std::string(action)) << ::getpid() << "\n";
      std::this_thread::sleep_for(std::chrono::seconds(30));
      std::_Exit(0);
    }
    out("{}");
  } else if (verb == "grandchild-hang") {  // a child that outlives nothing: both hang
    const pid_t child = ::fork();
    if (child == 0) hang();
    std::ofstream(std::string(action)) << child << "\n";
    hang();
#endif
  } else {
    std::exit(96);
  }
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::strcmp(argv[1], "-NoLogo") != 0 ||
      std::strcmp(argv[2], "-NoProfile") != 0 || std::strcmp(argv[3], "-NonInteractive") != 0 ||
      std::strcmp(argv[4], "-Command") != 0) {
    return kBadCommandLine;
  }
  const std::string_view command(argv[5]);
  if (command.size() < kPrefix.size() + kSuffix.size() + 2 ||
      command.substr(0, kPrefix.size() + 1) != std::string(kPrefix) + " " ||
      command.substr(command.size() - kSuffix.size() - 1) != " " + std::string(kSuffix)) {
    return kBadCommandLine;
  }
  const std::string_view script =
      command.substr(kPrefix.size() + 1, command.size() - kPrefix.size() - kSuffix.size() - 2);
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#else
  ::signal(SIGPIPE, SIG_DFL);
#endif
  constexpr std::string_view kTest = "#fake:";
  if (script.substr(0, kTest.size()) == kTest) play_test(script.substr(kTest.size()));
  play_collector(script);
  return 95;  // a script this stand-in does not know
}
