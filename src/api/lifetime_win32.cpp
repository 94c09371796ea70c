// The engine's life on Windows, which the loader drives through DllMain with
// the loader lock held in every call. No static object does this, since the C++
// runtime's static destructors run inside the same detach, after DllMain, with
// no word of which kind it is.
//
// - Attach: the engine is created; nothing else (the socket library starts on
//   first use, as it may load libraries, which the loader lock forbids).
// - Detach by FreeLibrary (reserved == NULL): the library's code is unmapped
//   as soon as DllMain returns, and joining a thread here deadlocks, since a
//   thread that ends needs the loader lock. So every worker is told to stop
//   and woken, and the unload waits, up to kUnloadBoundMs in all, for the
//   event that each worker thread sets after its last callback, in the same
//   system call that parks it until it ends in system code (see
//   platform/win32/thread_win32.cpp). Then the engine is destroyed, and so is
//   the C++ runtime's emergency exception pool, which would otherwise stay
//   behind in the process heap at every unload. A worker that could not be
//   seen to end in time (a callback that sleeps, or waits for the loader lock
//   that this unload holds, or is the one calling FreeLibrary) would return
//   into unmapped code: the library then keeps itself mapped for the rest of
//   the process, with the engine, and so do the system libraries it imports;
//   its workers end by themselves, with no further callback. The same when a
//   host thread is still inside a call (FreeLibrary on another thread).
// - Detach at process end (reserved != NULL): the system has already ended
//   every other thread, workers included, in whatever state they were.
//   Nothing is stopped, waited for or freed; the process goes.
#include <windows.h>

#include <new>

#include "api/lifetime.h"

namespace __gnu_cxx {
void __freeres();  // libstdc++: frees the emergency exception pool
}  // namespace __gnu_cxx

namespace kalmo::api {

namespace {

constexpr uint32_t kUnloadBoundMs = 5000;

KalmoDiscovery* enginePointer = nullptr;

// Pins a module: it stays mapped until the process ends, whoever frees it.
void Pin(const char* name, HMODULE module) noexcept {
    HMODULE pinned = nullptr;
    if (name != nullptr) {
        ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, name, &pinned);
    } else {
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             reinterpret_cast<LPCWSTR>(module), &pinned);
    }
}

// Keeps this library mapped, and every library it imports, whose counts this
// unload has already lowered and whose code the remaining workers still call.
void KeepMapped(HMODULE self) noexcept {
    Pin(nullptr, self);
    const auto* base = reinterpret_cast<const unsigned char*>(self);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return;
    for (const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
        Pin(reinterpret_cast<const char*>(base + entry->Name), nullptr);
    }
}

}  // namespace

KalmoDiscovery& Engine() noexcept { return *enginePointer; }

}  // namespace kalmo::api

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    using kalmo::api::enginePointer;
    if (reason == DLL_PROCESS_ATTACH) {
        // A library that kept itself mapped at an earlier unload, loaded again,
        // gets a fresh engine; the old one stays where its workers find it.
        enginePointer = new (std::nothrow) kalmo::KalmoDiscovery();
        return enginePointer != nullptr ? TRUE : FALSE;
    }
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr && enginePointer != nullptr) {
        // Workers first: their callbacks may be inside calls of their own.
        if (enginePointer->StopWorkersForUnload(kalmo::api::kUnloadBoundMs) &&
            kalmo::api::hostCallsInFlight.load() == 0) {
            delete enginePointer;
            enginePointer = nullptr;
            // Nothing of this library can throw any more.
            __gnu_cxx::__freeres();
        } else {
            kalmo::api::KeepMapped(instance);
        }
    }
    return TRUE;
}
