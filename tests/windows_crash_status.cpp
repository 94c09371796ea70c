// Linked into every test program built for Windows. A crash under wine starts
// wine's debugger, which prints a backtrace and lets the process end with
// status 0: a test that crashed would pass. Here a crash ends the process with
// the exception code as its status instead, as Windows does where no debugger
// is set up, after a line that says what and where.
#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace {

LONG WINAPI EndWithTheExceptionCode(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    HMODULE module = nullptr;
    char name[MAX_PATH] = "?";
    constexpr DWORD kByAddress =
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (::GetModuleHandleExA(kByAddress, static_cast<LPCSTR>(record.ExceptionAddress), &module)) {
        ::GetModuleFileNameA(module, name, sizeof name);
    }
    const auto offset =
        reinterpret_cast<uintptr_t>(record.ExceptionAddress) - reinterpret_cast<uintptr_t>(module);
    std::fprintf(stderr, "unhandled exception 0x%08lX in %s at +0x%llx\n",
                 static_cast<unsigned long>(record.ExceptionCode), name,
                 static_cast<unsigned long long>(offset));
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), record.ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

const bool installed = (::SetUnhandledExceptionFilter(&EndWithTheExceptionCode), true);

}  // namespace
