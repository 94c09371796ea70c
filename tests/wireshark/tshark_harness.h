// Runs tshark with the kalmo dissector over a capture and hands back the
// fields of every frame, and writes captures of hand-made datagrams.
//
// The dissector is KALMO_DISSECTOR: kalmo.lua, given to tshark as a script,
// or the plugin kalmo.so, put into the personal plugin folder of tshark's
// home. tshark runs with a home and configuration folder of its own, so that
// no personal preference or plugin (an installed copy of the dissector, say)
// changes what it shows. It exits 0 after a Lua error, so the faults are
// looked for in its standard error and in the frames themselves.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace kalmo::wstest {

// Every field of the dissector that the tests look at, and the frame facts
// around it.
inline const std::vector<std::string>& AllFields() {
    static const std::vector<std::string> fields = {
        "frame.number", "frame.protocols", "ip.src", "ip.dst", "udp.srcport", "udp.dstport",
        "kalmo.kind", "kalmo.type", "kalmo.byte1", "kalmo.request_data", "kalmo.field_mask",
        "kalmo.field_mask.device_id", "kalmo.field_mask.mac", "kalmo.field_mask.ip",
        "kalmo.field_mask.mask", "kalmo.field_mask.gateway", "kalmo.field_mask.port",
        "kalmo.field_mask.text1", "kalmo.field_mask.text2", "kalmo.field_mask.reader_type_ext",
        "kalmo.state", "kalmo.state.enabled", "kalmo.state.dhcp", "kalmo.reader_type",
        "kalmo.device_id", "kalmo.mac", "kalmo.ip", "kalmo.mask", "kalmo.gateway", "kalmo.ip6",
        "kalmo.mask6", "kalmo.gateway6", "kalmo.port", "kalmo.text1.length", "kalmo.text1",
        "kalmo.text2.length", "kalmo.text2", "kalmo.reader_type_ext", "kalmo.reader_type_ext.skipped",
        "kalmo.reader_type_high", "kalmo.reader_type_full", "kalmo.trailing",
        "kalmo.expert.length", "kalmo.expert.byte1", "kalmo.expert.unknown_type",
        "kalmo.expert.request_data", "kalmo.expert.missing", "kalmo.expert.trailing",
        "kalmo.expert.text_zero", "kalmo.expert.no_identity", "kalmo.expert.not_captured",
        "kalmo.expert.internal", "_ws.expert.message", "_ws.col.Info", "_ws.lua.error", "_ws.malformed.expert", "_ws.short",
    };
    return fields;
}

// The expert items of the dissector, without their "kalmo.expert." prefix.
inline const std::vector<std::string>& ExpertNames() {
    static const std::vector<std::string> names = {
        "length", "byte1", "unknown_type", "request_data", "missing", "trailing",
        "text_zero", "no_identity", "not_captured", "internal",
    };
    return names;
}

// One dissected frame: field name -> its values, in tree order.
struct Frame {
    std::map<std::string, std::vector<std::string>> fields;

    bool Has(const std::string& name) const { return fields.count(name) != 0; }
    // The values joined by commas; none when the field is absent.
    std::optional<std::string> Value(const std::string& name) const {
        auto it = fields.find(name);
        if (it == fields.end()) return std::nullopt;
        std::string joined;
        for (const std::string& v : it->second) {
            if (!joined.empty()) joined += ",";
            joined += v;
        }
        return joined;
    }
    bool IsKalmo() const {
        auto p = Value("frame.protocols");
        return p && (p->size() >= 6 && p->compare(p->size() - 6, 6, ":kalmo") == 0);
    }
    // The dissector's expert items present in this frame, as short names.
    std::vector<std::string> Experts() const {
        std::vector<std::string> present;
        for (const std::string& name : ExpertNames()) {
            if (Has("kalmo.expert." + name)) present.push_back(name);
        }
        return present;
    }
    std::string Describe() const {
        std::string text;
        for (const auto& [name, values] : fields) {
            text += "  " + name + " = " + *Value(name) + "\n";
        }
        return text;
    }
};

struct Dissection {
    int exitStatus = -1;
    std::string standardError;
    std::vector<Frame> frames;
};

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh, empty folder under the test's temporary folder.
inline std::string FreshFolder(const std::string& name) {
    std::string base = ::testing::TempDir();
    if (!base.empty() && base.back() != '/') base += "/";
    std::string pattern = base + "kalmo-ws-" + name + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder from " + pattern);
    }
    // Readable by the unprivileged tshark that loads the plugin (below).
    chmod(buffer.data(), 0755);
    return buffer.data();
}

// A fresh folder that is removed again with this object, unless the test
// failed: then it stays for a look at the captures.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name) : path_(FreshFolder(name)) {}
    ~ScratchFolder() {
        if (!::testing::Test::HasFailure()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Runs argv with standard output and error into files; the exit status, or
// 128 + signal.
inline int RunToFiles(const std::vector<std::string>& argv, const std::string& outPath,
                      const std::string& errPath, const std::vector<std::string>& extraEnvironment = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& extra : extraEnvironment) {
            if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) replaced = true;
        }
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// tshark's own warning when it runs as root; nothing else may appear.
inline bool IsRootWarning(const std::string& line) {
    return line.rfind("Running as user \"root\"", 0) == 0;
}

// A home and configuration folder of tshark's own for one run, removed
// again with this object.
struct TsharkHome {
    explicit TsharkHome(const std::string& name) : path(FreshFolder(name)) {
        mkdir((path + "/config").c_str(), 0755);
    }
    ~TsharkHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TsharkHome(const TsharkHome&) = delete;
    TsharkHome& operator=(const TsharkHome&) = delete;
    std::vector<std::string> Environment() const {
        return {"HOME=" + path, "XDG_CONFIG_HOME=" + path + "/config", "WIRESHARK_CONFIG_DIR=" + path + "/config"};
    }
    const std::string path;
};

inline bool DissectorIsPlugin() {
    const std::string path = KALMO_DISSECTOR;
    return path.size() > 3 && path.compare(path.size() - 3, 3, ".so") == 0;
}

// The start of a tshark command with the dissector, home being tshark's home
// folder. Wireshark loads personal plugins only for a user other than root,
// so as root the plugin's tshark runs as nobody, which reads the capture and
// its home but may write nothing of the test's.
inline std::vector<std::string> TsharkWithDissector(const std::string& home, const std::string& capture) {
    if (!DissectorIsPlugin()) {
        return {KALMO_TSHARK, "-n", "-X", std::string("lua_script:") + KALMO_DISSECTOR};
    }
    const std::filesystem::path folder =
        std::filesystem::path(home) / ".local/lib/wireshark/plugins" / KALMO_WIRESHARK_ABI / "epan";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(KALMO_DISSECTOR, folder / "kalmo.so",
                               std::filesystem::copy_options::overwrite_existing);
    for (std::filesystem::path p = folder; p != std::filesystem::path(home).parent_path(); p = p.parent_path()) {
        chmod(p.c_str(), 0755);
    }
    chmod(capture.c_str(), 0644);
    std::vector<std::string> argv;
    if (getuid() == 0) argv = {KALMO_SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
#ifdef KALMO_TSHARK_MEMCHECK
    // The plugin reads hostile telegrams in C: under memcheck, any error it
    // makes is a line on standard error and exit status 99.
    argv.insert(argv.end(), {KALMO_TSHARK_MEMCHECK, "--quiet", "--error-exitcode=99", "--leak-check=no"});
#endif
    argv.insert(argv.end(), {KALMO_TSHARK, "-n"});
    return argv;
}

// Dissects the capture with the dissector of the source tree and every field
// of AllFields(); extraOptions go to tshark before the file.
inline Dissection Dissect(const std::string& capture, const std::vector<std::string>& extraOptions = {}) {
    const TsharkHome home("tshark");
    const std::string& folder = home.path;
    std::vector<std::string> argv = TsharkWithDissector(folder, capture);
    argv.insert(argv.end(), {"-T", "json"});
    argv.insert(argv.end(), extraOptions.begin(), extraOptions.end());
    for (const std::string& field : AllFields()) {
        argv.push_back("-e");
        argv.push_back(field);
    }
    argv.push_back("-r");
    argv.push_back(capture);
    Dissection result;
    result.exitStatus = RunToFiles(argv, folder + "/out.json", folder + "/err.txt",
                                   home.Environment());
    result.standardError = ReadWhole(folder + "/err.txt");
    const std::string out = ReadWhole(folder + "/out.json");
    nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) {
        throw std::runtime_error("tshark gave no JSON list: " + out.substr(0, 400) + "\n" + result.standardError);
    }
    for (const auto& packet : parsed) {
        Frame frame;
        for (const auto& [name, values] : packet["_source"]["layers"].items()) {
            for (const auto& v : values) frame.fields[name].push_back(v.get<std::string>());
        }
        result.frames.push_back(std::move(frame));
    }
    return result;
}

// The numbers of the frames that a display filter keeps, from tshark's
// one-line summaries: Wireshark then builds a protocol tree that nobody sees,
// as for its colouring rules, with only the fields that the filter names.
inline std::vector<std::string> Matching(const std::string& capture, const std::string& filter,
                                         const std::vector<std::string>& extraOptions = {}) {
    const TsharkHome home("filter");
    const std::string& folder = home.path;
    std::vector<std::string> argv = TsharkWithDissector(folder, capture);
    argv.insert(argv.end(), {"-o", "gui.column.format:\"No.\",\"%m\"", "-Y", filter});
    argv.insert(argv.end(), extraOptions.begin(), extraOptions.end());
    argv.push_back("-r");
    argv.push_back(capture);
    const int status = RunToFiles(argv, folder + "/out.txt", folder + "/err.txt",
                                  home.Environment());
    std::stringstream errors(ReadWhole(folder + "/err.txt"));
    std::string line;
    while (std::getline(errors, line)) {
        if (!line.empty() && !IsRootWarning(line)) {
            throw std::runtime_error("tshark -Y " + filter + ": " + line);
        }
    }
    if (status != 0) throw std::runtime_error("tshark -Y " + filter + " ended with " + std::to_string(status));
    std::vector<std::string> numbers;
    std::stringstream lines(ReadWhole(folder + "/out.txt"));
    while (std::getline(lines, line)) {
        const auto first = line.find_first_not_of(' ');
        if (first != std::string::npos) numbers.push_back(line.substr(first));
    }
    return numbers;
}

// The run and every frame free of Lua faults: tshark ended with 0, wrote
// nothing to standard error but its root warning, no frame carries a Lua
// error, and no kalmo frame a dissector exception (a malformed or short
// packet) or the dissector's own fault item.
inline void ExpectNoLuaFault(const Dissection& d) {
    EXPECT_EQ(d.exitStatus, 0);
    std::stringstream lines(d.standardError);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && !IsRootWarning(line)) ADD_FAILURE() << "tshark standard error: " << line;
    }
    for (const Frame& frame : d.frames) {
        for (const char* fault : {"_ws.lua.error", "_ws.malformed.expert", "_ws.short", "kalmo.expert.internal"}) {
            if (std::string(fault) != "_ws.lua.error" && !frame.IsKalmo()) continue;
            EXPECT_FALSE(frame.Has(fault)) << fault << " in frame " << frame.Value("frame.number").value_or("?")
                                           << ":\n" << frame.Describe();
        }
    }
}

// ---- captures of hand-made datagrams --------------------------------------

struct Datagram {
    std::string source;       // dotted decimal
    std::uint16_t sourcePort = 0;
    std::string destination;  // dotted decimal
    std::uint16_t destinationPort = 0;
    std::vector<std::uint8_t> payload;
    std::size_t captureLimit = SIZE_MAX;  // bytes of the IP packet kept in the capture
};

inline std::vector<std::uint8_t> Hex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex text: " + text);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

namespace detail {
inline void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
}
inline void PutAddress(std::vector<std::uint8_t>& out, std::size_t at, const std::string& text) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
        throw std::invalid_argument("not an IPv4 address: " + text);
    }
    out[at] = static_cast<std::uint8_t>(a);
    out[at + 1] = static_cast<std::uint8_t>(b);
    out[at + 2] = static_cast<std::uint8_t>(c);
    out[at + 3] = static_cast<std::uint8_t>(d);
}
inline void PutLittle32(std::ostream& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace detail

// Writes the datagrams as IPv4/UDP packets into a pcap file (link type raw
// IPv4), one per frame, a millisecond apart.
inline void WriteCapture(const std::string& path, const std::vector<Datagram>& datagrams) {
    std::ofstream out(path, std::ios::binary);
    detail::PutLittle32(out, 0xA1B2C3D4);
    out.put(2); out.put(0); out.put(4); out.put(0);  // version 2.4
    detail::PutLittle32(out, 0);                     // time zone
    detail::PutLittle32(out, 0);                     // accuracy
    detail::PutLittle32(out, 65535);                 // snap length
    detail::PutLittle32(out, 101);                   // LINKTYPE_RAW
    std::uint32_t usec = 0;
    for (const Datagram& d : datagrams) {
        std::vector<std::uint8_t> packet(28 + d.payload.size(), 0);
        packet[0] = 0x45;
        detail::Put16(packet, 2, static_cast<std::uint32_t>(packet.size()));
        packet[8] = 64;   // TTL
        packet[9] = 17;   // UDP
        detail::PutAddress(packet, 12, d.source);
        detail::PutAddress(packet, 16, d.destination);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(packet[i] << 8 | packet[i + 1]);
        while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
        detail::Put16(packet, 10, ~sum & 0xFFFFu);
        detail::Put16(packet, 20, d.sourcePort);
        detail::Put16(packet, 22, d.destinationPort);
        detail::Put16(packet, 24, static_cast<std::uint32_t>(8 + d.payload.size()));
        std::copy(d.payload.begin(), d.payload.end(), packet.begin() + 28);  // UDP checksum 0: none
        const std::size_t kept = std::min(packet.size(), d.captureLimit);
        usec += 1000;
        detail::PutLittle32(out, 1700000000u + usec / 1000000);
        detail::PutLittle32(out, usec % 1000000);
        detail::PutLittle32(out, static_cast<std::uint32_t>(kept));
        detail::PutLittle32(out, static_cast<std::uint32_t>(packet.size()));
        out.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(kept));
    }
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace kalmo::wstest
