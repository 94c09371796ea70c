// What the tool asks of Windows beyond sockets.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <optional>

#include "system.h"

namespace kalmo::host {

namespace {

// The tool writes its line ends itself (CRLF in CSV, LF elsewhere): the C
// runtime's text mode would turn every LF into CRLF, CSV's into CR CR LF.
// Its texts are UTF-8, which the console shows as such once told.
[[maybe_unused]] const bool binaryStreams = [] {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    ::SetConsoleOutputCP(CP_UTF8);
    return true;
}();

std::string Utf8(const wchar_t* wide) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string text(static_cast<size_t>(size - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    return text;
}

std::wstring Wide(const std::string& text) {
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 1) return {};
    std::wstring wide(static_cast<size_t>(size - 1), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size);
    return wide;
}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(Utf8(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

bool OutputReaderGone(int error) noexcept {
    // A write to a pipe whose reader has gone fails with ERROR_NO_DATA (wine:
    // ERROR_PIPE_NOT_CONNECTED), which the C runtime reports as EINVAL.
    const DWORD last = ::GetLastError();
    return error == EPIPE ||
           (error == EINVAL && (last == ERROR_NO_DATA || last == ERROR_BROKEN_PIPE ||
                                last == ERROR_PIPE_NOT_CONNECTED));
}

bool IsTerminal(Stream stream) noexcept {
    return ::_isatty(::_fileno(stream == Stream::Output ? stdout : stderr)) != 0;
}

bool ErrorsGoToJournal() noexcept { return false; }  // no journal here

std::size_t ThreadCount() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = ::GetCurrentProcessId();
    std::size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

std::optional<uint64_t> UdpReceiveBufferDrops() {
    // Windows counts the datagrams it could not deliver for any reason but a
    // closed port, a full receive buffer among them: the nearest it tells.
    MIB_UDPSTATS stats{};
    if (::GetUdpStatistics(&stats) != NO_ERROR) return std::nullopt;
    return static_cast<uint64_t>(stats.dwInErrors);
}

std::string ReceiveBufferAdvice() { return {}; }

struct ShellCommand::Process {
    HANDLE process = nullptr;
    HANDLE job = nullptr;  // the command and what it starts; nullptr when none could be made

    ~Process() {
        if (job != nullptr) ::CloseHandle(job);
        if (process != nullptr) ::CloseHandle(process);
    }
};

ShellCommand::ShellCommand(std::unique_ptr<Process> process) : process_(std::move(process)) {}

// A command still running when its owner goes is ended as at a stop.
ShellCommand::~ShellCommand() {
    if (!status_) End(std::chrono::milliseconds(0));
}

std::unique_ptr<ShellCommand> ShellCommand::Start(const std::string& command,
                                                  const Environment& environment) {
    // The child inherits this process's environment with the variables set;
    // they are put back as they were afterwards. The values reach cmd.exe
    // only as variables: with delayed expansion on (/v:on), !KALMO_NAME! is
    // replaced after cmd has parsed the command, so that a value cannot
    // become syntax (& | < > ^ and quotes stay text).
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
    for (const auto& [name, value] : environment) {
        const std::wstring wideName = Wide(name);
        std::vector<wchar_t> old(32767);
        const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), old.data(), 32767);
        saved.emplace_back(wideName, length > 0 ? std::optional<std::wstring>(std::wstring(old.data(), length))
                                                : std::nullopt);
        ::SetEnvironmentVariableW(wideName.c_str(), Wide(value).c_str());
    }
    wchar_t shell[MAX_PATH] = L"cmd.exe";
    ::GetEnvironmentVariableW(L"ComSpec", shell, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(shell) + L"\" /d /v:on /s /c \"" + Wide(command) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    auto process = std::make_unique<Process>();
    // In a job of its own, so that ending it ends what it started as well.
    process->job = ::CreateJobObjectW(nullptr, nullptr);
    if (process->job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(process->job, JobObjectExtendedLimitInformation, &limits,
                                  sizeof limits);
    }
    const BOOL created = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                          CREATE_SUSPENDED, nullptr, nullptr, &startup, &info);
    for (const auto& [name, value] : saved) {
        ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }
    if (!created) return nullptr;
    if (process->job != nullptr && !::AssignProcessToJobObject(process->job, info.hProcess)) {
        ::CloseHandle(process->job);
        process->job = nullptr;
    }
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    process->process = info.hProcess;
    return std::unique_ptr<ShellCommand>(new ShellCommand(std::move(process)));
}

namespace {

std::optional<int> WaitFor(HANDLE process, DWORD milliseconds) {
    if (::WaitForSingleObject(process, milliseconds) != WAIT_OBJECT_0) return std::nullopt;
    DWORD status = 0;
    return ::GetExitCodeProcess(process, &status) ? static_cast<int>(status) : -1;
}

}  // namespace

std::optional<int> ShellCommand::Finished() {
    if (!status_) status_ = WaitFor(process_->process, 0);
    return status_;
}

int ShellCommand::End(std::chrono::milliseconds grace, bool* ended) {
    if (ended != nullptr) *ended = false;
    if (Finished()) return *status_;
    const auto wait = static_cast<DWORD>(grace.count());
    status_ = WaitFor(process_->process, wait);
    if (!status_ && ended != nullptr) *ended = true;
    if (!status_) {
        // Windows has no request to end: the command and what it started go.
        if (process_->job == nullptr || !::TerminateJobObject(process_->job, 1)) {
            ::TerminateProcess(process_->process, 1);
        }
        status_ = WaitFor(process_->process, 1000);
    }
    if (!status_) {
        ::TerminateProcess(process_->process, 1);
        status_ = WaitFor(process_->process, INFINITE);
    }
    return status_.value_or(-1);
}

}  // namespace kalmo::host
