// What the console asks of the operating system: the per-run secret from
// its random source, the --password-file read safely, the default browser.
// One implementation per platform (ui_platform_posix.cpp, _win32.cpp).
#pragma once

#include <optional>
#include <string>

namespace kalmo::cli::ui {

// 32 random bytes from the system's cryptographic source, in hexadecimal;
// nullopt when it cannot give them.
std::optional<std::string> RandomSecret();

// The password in a regular file: its first line, without the line end. A
// FIFO, a device or a directory is refused before a byte is read, as is an
// empty password or a file of more than 4 KiB; warning is set when others
// than its owner may read it.
std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error,
                                            std::string& warning);

// Opens url in the default browser (xdg-open, ShellExecute); false with
// error set when it cannot be started.
bool OpenBrowser(const std::string& url, std::string& error);

// The first line of a password file's bytes, or nullopt when it holds none.
std::optional<std::string> PasswordOf(const std::string& bytes);

}  // namespace kalmo::cli::ui
