// What the shared library shows a host's loader: its dynamic symbols and its
// SONAME, read from the ELF file itself.
#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

struct DynamicSymbol {
    std::string name;
    unsigned char binding;
    unsigned char type;
    unsigned char visibility;
};

struct SharedObject {
    std::vector<DynamicSymbol> defined;  // defined in the library, not imported
    std::optional<std::string> soname;
};

// A bounds-checked view of the file; every read past its end fails the test.
class ElfFile {
public:
    explicit ElfFile(const char* path) {
        std::ifstream in(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    template <typename T>
    bool Read(size_t offset, T& out) const {
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return false;
        std::memcpy(&out, bytes_.data() + offset, sizeof(T));
        return true;
    }

    std::optional<std::string> String(size_t tableOffset, size_t tableSize, size_t index) const {
        if (index >= tableSize || tableOffset + tableSize > bytes_.size()) return std::nullopt;
        const char* start = bytes_.data() + tableOffset + index;
        const void* end = std::memchr(start, '\0', tableSize - index);
        if (end == nullptr) return std::nullopt;
        return std::string(start, static_cast<const char*>(end));
    }

    size_t Size() const { return bytes_.size(); }

private:
    std::vector<char> bytes_;
};

// Reads the dynamic symbol table and the SONAME of the library; fails the
// calling test on a malformed file.
void Inspect(const char* path, SharedObject& out) {
    ElfFile file(path);
    ElfW(Ehdr) header;
    ASSERT_TRUE(file.Read(0, header)) << path << " is not an ELF file";
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_shentsize, sizeof(ElfW(Shdr)));

    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    for (size_t i = 0; i < sections.size(); ++i) {
        ASSERT_TRUE(file.Read(header.e_shoff + i * sizeof(ElfW(Shdr)), sections[i]));
    }
    auto linkedStrings = [&](const ElfW(Shdr)& section) -> const ElfW(Shdr)& {
        return sections.at(section.sh_link);
    };

    bool sawDynsym = false;
    for (const ElfW(Shdr)& section : sections) {
        if (section.sh_type == SHT_DYNSYM) {
            sawDynsym = true;
            const ElfW(Shdr)& strings = linkedStrings(section);
            for (size_t i = 1; i < section.sh_size / sizeof(ElfW(Sym)); ++i) {
                ElfW(Sym) symbol;
                ASSERT_TRUE(file.Read(section.sh_offset + i * sizeof(ElfW(Sym)), symbol));
                if (symbol.st_shndx == SHN_UNDEF) continue;
                auto name = file.String(strings.sh_offset, strings.sh_size, symbol.st_name);
                ASSERT_TRUE(name.has_value()) << "symbol " << i << " has no name";
                out.defined.push_back(
                    {*name, static_cast<unsigned char>(ELF64_ST_BIND(symbol.st_info)),
                     static_cast<unsigned char>(ELF64_ST_TYPE(symbol.st_info)),
                     static_cast<unsigned char>(ELF64_ST_VISIBILITY(symbol.st_other))});
            }
        } else if (section.sh_type == SHT_DYNAMIC) {
            const ElfW(Shdr)& strings = linkedStrings(section);
            for (size_t i = 0; i < section.sh_size / sizeof(ElfW(Dyn)); ++i) {
                ElfW(Dyn) entry;
                ASSERT_TRUE(file.Read(section.sh_offset + i * sizeof(ElfW(Dyn)), entry));
                if (entry.d_tag == DT_NULL) break;
                if (entry.d_tag == DT_SONAME) {
                    out.soname = file.String(strings.sh_offset, strings.sh_size, entry.d_un.d_val);
                }
            }
        }
    }
    ASSERT_TRUE(sawDynsym) << path << " has no dynamic symbol table";
}

TEST(Exports, ExactlyTheEightFunctionsAndNoUniqueSymbol) {
    SharedObject library;
    ASSERT_NO_FATAL_FAILURE(Inspect(KALMO_LIBRARY_PATH, library));

    const std::set<std::string> expected = {
        "KALMO_Setup",           "KALMO_SetupWithString",   "KALMO_Discover",
        "KALMO_GetReader",       "KALMO_GetReaderAsString", "KALMO_ClearReaderList",
        "KALMO_GetDLLVersion",   "KALMO_GetErrorText",
    };
    std::set<std::string> exported;
    for (const DynamicSymbol& symbol : library.defined) {
        exported.insert(symbol.name);
        // A unique symbol pins the library in the process: dlclose could then
        // never run the engine's destruction.
        EXPECT_NE(symbol.binding, STB_GNU_UNIQUE) << symbol.name << " is a unique symbol";
        if (expected.count(symbol.name) != 0) {
            EXPECT_EQ(symbol.binding, STB_GLOBAL) << symbol.name;
            EXPECT_EQ(symbol.type, STT_FUNC) << symbol.name;
            EXPECT_EQ(symbol.visibility, STV_DEFAULT) << symbol.name;
        }
    }
    EXPECT_EQ(exported, expected);
    EXPECT_EQ(library.defined.size(), expected.size()) << "a name is defined twice";
}

TEST(Exports, SonameCarriesTheInterfaceVersion) {
    SharedObject library;
    ASSERT_NO_FATAL_FAILURE(Inspect(KALMO_LIBRARY_PATH, library));
    ASSERT_TRUE(library.soname.has_value()) << "no SONAME";
    EXPECT_EQ(*library.soname, "libkalmo.so.1");
}

}  // namespace
