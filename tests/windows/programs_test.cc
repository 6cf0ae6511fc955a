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
