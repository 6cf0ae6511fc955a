// The Windows programs as a user runs them: started with CreateProcessW in a
// temporary directory of their own, under a time limit, with their stdout,
// stderr and exit code read back, and the files they write found by their
// UTF-16 names.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tools/archive_writer.h"

namespace {

// The build's paths are the host's; Wine shows the host's root as drive Z:.
std::wstring windows_path(const std::string& path) {
  std::wstring wide = path[0] == '/' ? L"Z:" : L"";
  for (char c : path) wide.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return wide;
}

std::string read_whole(const std::wstring& path) {
  std::string bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

void write_whole(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  CloseHandle(file);
}

void remove_tree(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        remove_tree(path + L"\\" + name);
      } else {
        SetFileAttributesW((path + L"\\" + name).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW((path + L"\\" + name).c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(path.c_str());
}

// A fresh directory below the system's temporary one, removed with all it holds.
struct TempDir {
  std::wstring path;
  TempDir() {
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    static unsigned counter = 0;
    wchar_t name[64];
    std::swprintf(name, 64, L"tarnvole-test-%lu-%u", GetCurrentProcessId(), ++counter);
    path = std::wstring(base) + name;
    CreateDirectoryW(path.c_str(), nullptr);
  }
  ~TempDir() { remove_tree(path); }
};

struct ProgramRun {
  DWORD status = 0;
  std::string out;
  std::string err;
  bool finished = false;
};

// Runs program with the arguments in directory, its stdout and stderr in files
// there, and ends it after a minute: no test waits longer for a child.
ProgramRun run(const std::wstring& directory, const std::wstring& program,
               const std::vector<std::wstring>& arguments) {
  ProgramRun result;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  // Beside the directory, under names of this process and run.
  static unsigned runs = 0;
  const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++runs);
  const std::wstring out_path = directory + L"\\..\\stdout-" + tag + L".txt";
  const std::wstring err_path = directory + L"\\..\\stderr-" + tag + L".txt";
  HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE err = CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  std::wstring line = L"\"" + program + L"\"";
  for (const std::wstring& argument : arguments) line += L" \"" + argument + L"\"";
  STARTUPINFOW start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = out;
  start.hStdError = err;
  PROCESS_INFORMATION process = {};
  if (CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                     directory.c_str(), &start, &process)) {
    result.finished = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
    if (!result.finished) TerminateProcess(process.hProcess, 1);
    GetExitCodeProcess(process.hProcess, &result.status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(out);
  CloseHandle(err);
  result.out = read_whole(out_path);
  result.err = read_whole(err_path);
  DeleteFileW(out_path.c_str());
  DeleteFileW(err_path.c_str());
  return result;
}

// 表示/画面.txt in CP932, split by a slash, whose first kanji ends in 0x5C, and
// the same names in UTF-16.
const std::string KANJI_NAME = "\x95\x5c\x8e\xa6/\x89\xe6\x96\xca.txt";
const std::wstring KANJI_PATH = L"\u8868\u793a\\\u753b\u9762.txt";

ypf::ArchiveSpec japanese_archive() {
  ypf::ArchiveSpec spec;
  spec.entries.push_back(ypf::raw_entry("readme.txt", "plain bytes\r\nand a CR LF\n"));
  spec.entries.push_back(ypf::packed_entry(KANJI_NAME, std::string(3000, 'x') + "end"));
  spec.entries.push_back(ypf::packed_entry("data\\levels\\one.dat", std::string(500, '\0')));
  spec.entries.push_back(ypf::raw_entry("empty.txt", ""));
  return spec;
}

void expect_japanese_tree(const std::wstring& root) {
  EXPECT_EQ(read_whole(root + L"\\readme.txt"), "plain bytes\r\nand a CR LF\n");
  EXPECT_EQ(read_whole(root + L"\\" + KANJI_PATH), std::string(3000, 'x') + "end");
  EXPECT_EQ(read_whole(root + L"\\data\\levels\\one.dat"), std::string(500, '\0'));
  EXPECT_EQ(read_whole(root + L"\\empty.txt"), "");
}

TEST(Tarnvole, WritesTheEntriesUnderTheirJapaneseNamesByteForByte) {
  TempDir temp;
  const std::wstring out = temp.path + L"\\out";
  CreateDirectoryW(out.c_str(), nullptr);
  write_whole(temp.path + L"\\game.ypf", ypf::build_archive(japanese_archive()));
  ProgramRun r = run(out, windows_path(TARNVOLE_EXE), {L"..\\game.ypf"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  expect_japanese_tree(out);
}

TEST(Tarnvole, RefusesAWrongCommandLineAndAMissingOrDamagedArchiveWithStatusMinusOne) {
  TempDir temp;
  std::string archive = ypf::build_archive(japanese_archive());
  write_whole(temp.path + L"\\short.ypf", archive.substr(0, 100));
  struct Case {
    std::vector<std::wstring> arguments;
    std::string stderr_start;
  };
  const Case cases[] = {
      {{}, "tarnvole v1.1 by quembrit\n\nusage: "},
      {{L"a", L"b"}, "tarnvole v1.1 by quembrit\n\nusage: "},
      {{L"missing.ypf"}, "Could not open missing.ypf (No such file or directory)\n"},
      {{L"short.ypf"}, "short.ypf: entry table cut short"},
  };
  for (const Case& c : cases) {
    ProgramRun r = run(temp.path, windows_path(TARNVOLE_EXE), c.arguments);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 0xFFFFFFFFu) << c.stderr_start;
    EXPECT_EQ(r.err.compare(0, c.stderr_start.size(), c.stderr_start), 0) << r.err;
  }
}

TEST(Ypf, ExtractsTheSameBytesUnderTheSameNames) {
  TempDir temp;
  write_whole(temp.path + L"\\game.ypf", ypf::build_archive(japanese_archive()));
  for (const wchar_t* jobs : {L"1", L"4"}) {
    const std::wstring out = std::wstring(L"out") + jobs;
    ProgramRun r =
        run(temp.path, windows_path(YPF_EXE), {L"extract", L"-j", jobs, L"-C", out, L"game.ypf"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 0u) << r.err;
    expect_japanese_tree(temp.path + L"\\" + out);
  }
  ProgramRun cat = run(temp.path, windows_path(YPF_EXE), {L"cat", L"game.ypf", L"readme.txt"});
  EXPECT_EQ(cat.out, "plain bytes\r\nand a CR LF\n");
  ProgramRun list = run(temp.path, windows_path(YPF_EXE), {L"list", L"game.ypf"});
  // To a file, names are UTF-8.
  EXPECT_NE(list.out.find("\xe8\xa1\xa8\xe7\xa4\xba/\xe7\x94\xbb\xe9\x9d\xa2.txt"),
            std::string::npos)
      << list.out;
}

// A stored name that is not CP932 is written as on Linux, where its bytes are
// the name: each byte that begins no character stands as U+F700 plus the byte,
// so that the name keeps them all. By tarnvole, and by ypf extract in both of
// its name styles (the name does not convert, so it keeps its bytes).
TEST(Names, AByteThatIsNoCharacterIsKeptAsAPrivateUseCharacter) {
  TempDir temp;
  ypf::ArchiveSpec spec;
  // 0x81 0x30: a lead byte before a byte that ends no character.
  spec.entries.push_back(ypf::raw_entry("dir\\x\x81\x30.txt", "kept"));
  write_whole(temp.path + L"\\game.ypf", ypf::build_archive(spec));
  const std::wstring name =
      L"dir\\x\xF781"
      L"0.txt";
  const std::wstring out = temp.path + L"\\out";
  CreateDirectoryW(out.c_str(), nullptr);
  ProgramRun r = run(out, windows_path(TARNVOLE_EXE), {L"..\\game.ypf"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(read_whole(out + L"\\" + name), "kept");
  for (const wchar_t* style : {L"--raw-names", L"-q"}) {
    const std::wstring directory = std::wstring(L"x") + style;
    ProgramRun x =
        run(temp.path, windows_path(YPF_EXE), {L"extract", style, L"-C", directory, L"game.ypf"});
    ASSERT_TRUE(x.finished);
    EXPECT_EQ(x.status, 0u) << x.err;
    EXPECT_EQ(read_whole(temp.path + L"\\" + directory + L"\\" + name), "kept");
  }
}

// Every file and directory below root, '/'-separated, in the order found.
void list_below(const std::wstring& root, const std::wstring& prefix,
                std::vector<std::wstring>* found) {
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW((root + L"\\" + prefix + L"*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    found->push_back(prefix + name);
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      list_below(root, prefix + name + L"\\", found);
  } while (FindNextFileW(search, &data));
  FindClose(search);
}

std::string narrow(const std::wstring& wide) { return std::string(wide.begin(), wide.end()); }

// The names Windows would read as a drive, a stream, a share, a device, or as
// another name than the one stored. tarnvole writes the entry before and stops
// with status -1 at the refused one; ypf extract writes nothing and ypf test
// counts one problem, both with status 1. Wine has no alternate data streams
// and makes no device of a name in a directory, so what shows that none was
// reached is that nothing but the first entry's file stands afterwards.
TEST(Refusals, NamesWindowsWouldReadAsSomethingElseAreRefusedLikeDotDot) {
  const std::string drive = "(\":\" names a drive or a stream)";
  const std::string absolute = "(absolute path)";
  const std::string device = "a part of the name is a device name";
  const std::string dropped = "a part of the name ends in a dot or a space";
  struct Case {
    std::string stored;
    std::string line;  // tarnvole's stderr: its whole line
  };
  const Case cases[] = {
      {"C:x", "Refusing to write C:x " + drive},
      {"C:\\Windows\\x", "Refusing to write C:\\Windows\\x " + drive},
      {"a.txt:stream", "Refusing to write a.txt:stream " + drive},
      {"\\\\server\\share\\x", "Refusing to write \\\\server\\share\\x " + absolute},
      {"\\\\?\\C:\\x", "Refusing to write \\\\?\\C:\\x " + absolute},
      {"\\\\.\\NUL", "Refusing to write \\\\.\\NUL " + absolute},
      {"CON", "..\\game.ypf: entry 1 (CON): " + device},
      {"dir\\nul.txt", "..\\game.ypf: entry 1 (dir\\nul.txt): " + device},
      {"Com1.log", "..\\game.ypf: entry 1 (Com1.log): " + device},
      {"LPT9", "..\\game.ypf: entry 1 (LPT9): " + device},
      {"dir.\\x", "..\\game.ypf: entry 1 (dir.\\x): " + dropped},
      {"x ", "..\\game.ypf: entry 1 (x ): " + dropped},
      {"a<b", "..\\game.ypf: entry 1 (a<b): the name holds '<', which no file name can"},
      {"a|b", "..\\game.ypf: entry 1 (a|b): the name holds '|', which no file name can"},
      {"a?b", "..\\game.ypf: entry 1 (a?b): the name holds '?', which no file name can"},
      {"a*b", "..\\game.ypf: entry 1 (a*b): the name holds '*', which no file name can"},
      {"a\"b", "..\\game.ypf: entry 1 (a\"b): the name holds '\"', which no file name can"},
      {"a\x01"
       "b",
       "..\\game.ypf: entry 1 (a\\001b): the name holds a control character, which no file "
       "name can"},
  };
  for (const Case& c : cases) {
    TempDir temp;
    ypf::ArchiveSpec spec;
    spec.entries.push_back(ypf::raw_entry("first.txt", "written"));
    spec.entries.push_back(ypf::raw_entry(c.stored, "never written"));
    write_whole(temp.path + L"\\game.ypf", ypf::build_archive(spec));
    const std::wstring out = temp.path + L"\\out";
    CreateDirectoryW(out.c_str(), nullptr);

    ProgramRun r = run(out, windows_path(TARNVOLE_EXE), {L"..\\game.ypf"});
    ASSERT_TRUE(r.finished) << c.stored;
    EXPECT_EQ(r.status, 0xFFFFFFFFu) << c.stored;
    EXPECT_EQ(r.err, c.line + "\n");
    std::vector<std::wstring> found;
    list_below(temp.path, L"", &found);
    std::string names;
    for (const std::wstring& name : found) names += narrow(name) + " ";
    EXPECT_EQ(names, "game.ypf out out\\first.txt ") << c.stored;
    EXPECT_EQ(read_whole(out + L"\\first.txt"), "written");

    ProgramRun x = run(temp.path, windows_path(YPF_EXE), {L"extract", L"-C", L"x", L"game.ypf"});
    ASSERT_TRUE(x.finished) << c.stored;
    EXPECT_EQ(x.status, 1u) << c.stored << ": " << x.err;
    EXPECT_EQ(GetFileAttributesW((temp.path + L"\\x").c_str()), INVALID_FILE_ATTRIBUTES)
        << c.stored;
    ProgramRun t = run(temp.path, windows_path(YPF_EXE), {L"test", L"game.ypf"});
    EXPECT_EQ(t.status, 1u) << c.stored;
    EXPECT_NE(t.err.find("2 entries, 1 problem"), std::string::npos) << t.err;
  }
}

TEST(CrashReporter, ReportsEachFaultWithItsCodeAndEndsWithStatusMinusTwo) {
  struct Case {
    const wchar_t* fault;
    const char* code;
    const char* name;
  };
  const Case cases[] = {
      {L"divide", "C0000094", "EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {L"access", "C0000005", "EXCEPTION_ACCESS_VIOLATION"},
      {L"throw", "E06D7363", "C\\+\\+ exception"},
      {L"stack", "C00000FD", "EXCEPTION_STACK_OVERFLOW"},
  };
  TempDir temp;
  const char* digits = sizeof(void*) == 4 ? "[0-9A-F]{8}" : "([0-9A-F]{8}|[0-9A-F]{16})";
  for (const Case& c : cases) {
    ProgramRun r = run(temp.path, windows_path(CRASH_CHILD_EXE), {c.fault});
    ASSERT_TRUE(r.finished) << c.name;
    EXPECT_EQ(r.status, 0xFFFFFFFEu) << c.name;
    const std::regex line(std::string("Unhandled exception 0x") + c.code + " at 0x" + digits +
                          " \\(" + c.name + "\\)\n");
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  }
}

}  // namespace
