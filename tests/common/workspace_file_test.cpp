/*
 * Exercises reading and inspecting entries below a workspace folder, where paths and links may
 * point anywhere. Each test builds real files, links, pipes or sockets in a temporary folder, then
 * compares the fault, the reason, the bytes and the resolved path that come back. The workspace
 * sits beside a second folder with a file that must stay out of reach. Links are followed as long
 * as they end inside, and the resolved path names the file reached, relative to the workspace.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "common/workspace_file.h"
#include "tests/support/as_nobody.h"
#include "tests/support/temp_dir.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

// Leaves a socket entry at the path: bind creates it in the file system, and it stays there after
// the descriptor is closed. The function returns void because the ASSERT macros need that.
void make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly smaller, so that the terminating NUL which strcpy adds still fits into sun_path.
    ASSERT_LT(path.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

class WorkspaceFileRead : public ::testing::Test {
protected:
    // Has to be declared before ws and out, whose initial values are built from it.
    test::TempDir dir;
    fs::path ws = dir / "ws";
    fs::path out = dir / "out";

    void SetUp() override {
        // No folder is created separately; the tests count on these writes to bring ws, ws/sub and
        // out into being.
        test::write_text(ws / "plain.txt", "hello");
        test::write_text(ws / "sub/inner.txt", "inner");
        test::write_text(out / "secret.txt", "secret");
    }
};

}  // namespace

// Every kind of entry a task can leave in the workspace: the read returns at once with the file
// or with a reason, and only ever gives the bytes of a regular file inside the workspace.
TEST_F(WorkspaceFileRead, reads_only_regular_files_that_really_lie_inside) {
    fs::create_symlink("sub/inner.txt", ws / "link-in.txt");
    fs::create_symlink(ws / "sub/inner.txt", ws / "abs-link-in.txt");
    fs::create_symlink("sub", ws / "sublink");
    // A relative target counts from the folder of the link: from ws/sub this climbs to ws and
    // comes back in, so ".." alone is no ground for refusal.
    fs::create_symlink("../sub/inner.txt", ws / "sub/up-and-in.txt");
    fs::create_symlink(out / "secret.txt", ws / "link-out.txt");
    fs::create_symlink("../out/secret.txt", ws / "rel-out.txt");
    fs::create_symlink(out, ws / "dir-out");
    // Two links that name each other never reach a file, so following them has to stop by itself.
    fs::create_symlink("loop-b", ws / "loop-a");
    fs::create_symlink("loop-a", ws / "loop-b");
    // Would deliver bytes without end if it were opened and read to its end.
    fs::create_symlink("/dev/zero", ws / "zero");
    fs::create_symlink("absent", ws / "dangling.txt");
    ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
    make_socket(ws / "sock");
    // The byte E9 alone is not valid UTF-8. File names on Linux are plain bytes, so such a file
    // must still be found and its name returned unchanged.
    test::write_text(ws / std::string("caf\xE9.txt"), "latin-1 name");

    // The reasons tell the ways out apart: "leads out" for climbing with "..", in the path or in a
    // link, "links out" for a link with an absolute target, and "outside" for an absolute path
    // given directly. The empty path means the workspace itself, hence a folder. The path with a
    // NUL is built with its length, 11, since a plain literal would end at "plain.txt" and
    // succeed.
    struct Case {
        std::string path;
        WorkspaceFault fault;
        const char* bytes_or_reason;  // the bytes read, or part of the reason
        const char* resolved = "";
    } cases[] = {
        {"plain.txt", WorkspaceFault::None, "hello", "plain.txt"},
        {"./sub/../plain.txt", WorkspaceFault::None, "hello", "plain.txt"},
        {(ws / "plain.txt").string(), WorkspaceFault::None, "hello", "plain.txt"},
        {"link-in.txt", WorkspaceFault::None, "inner", "sub/inner.txt"},
        {"abs-link-in.txt", WorkspaceFault::None, "inner", "sub/inner.txt"},
        {"sublink/inner.txt", WorkspaceFault::None, "inner", "sub/inner.txt"},
        {"sub/up-and-in.txt", WorkspaceFault::None, "inner", "sub/inner.txt"},
        {std::string("caf\xE9.txt"), WorkspaceFault::None, "latin-1 name", "caf\xE9.txt"},
        {"../out/secret.txt", WorkspaceFault::Outside, "leads out of the workspace"},
        {(out / "secret.txt").string(), WorkspaceFault::Outside, "outside the workspace"},
        {"link-out.txt", WorkspaceFault::Outside, "links out of the workspace"},
        {"rel-out.txt", WorkspaceFault::Outside, "leads out of the workspace"},
        {"dir-out/secret.txt", WorkspaceFault::Outside, "links out of the workspace"},
        {"zero", WorkspaceFault::Outside, "links out of the workspace"},
        {"loop-a", WorkspaceFault::NotRegular, "loop of links"},
        {"sublink", WorkspaceFault::NotRegular, "folder"},
        {"sub", WorkspaceFault::NotRegular, "folder"},
        {"", WorkspaceFault::NotRegular, "folder"},
        {"pipe", WorkspaceFault::NotRegular, "FIFO"},
        {"sock", WorkspaceFault::NotRegular, "socket"},
        {"dangling.txt", WorkspaceFault::NotFound, "no such file"},
        {"missing.txt", WorkspaceFault::NotFound, "no such file"},
        {"plain.txt/x", WorkspaceFault::NotFound, "no such file"},
        {std::string("plain.txt\0x", 11), WorkspaceFault::NotFound, "NUL"},
    };
    for (const auto& c : cases) {
        const auto got = read_workspace_file(ws, c.path, WorkspaceRead{100});
        EXPECT_EQ(got.fault, c.fault) << c.path << ": " << got.reason;
        if (c.fault == WorkspaceFault::None) {
            EXPECT_EQ(got.bytes, c.bytes_or_reason) << c.path;
            EXPECT_EQ(got.resolved, c.resolved) << c.path;
        } else {
            EXPECT_NE(got.reason.find(c.bytes_or_reason), std::string::npos) << c.path << ": " << got.reason;
            EXPECT_TRUE(got.bytes.empty()) << c.path;
        }
    }
    // A root that is empty or does not exist has a fault of its own, though the file asked for is
    // missing as well.
    EXPECT_EQ(read_workspace_file("", "plain.txt", WorkspaceRead{100}).fault, WorkspaceFault::NoWorkspace);
    EXPECT_EQ(read_workspace_file(dir / "absent", "plain.txt", WorkspaceRead{100}).fault, WorkspaceFault::NoWorkspace);
}

TEST_F(WorkspaceFileRead, never_reads_more_than_the_caller_keeps) {
    const int fd = ::open((ws / "huge.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the file takes almost no disk space, while reading
    // it whole would need 5 GB of memory.
    ASSERT_EQ(::ftruncate(fd, 5LL << 30), 0);  // 5 GB, sparse
    ::close(fd);
    fs::create_symlink("huge.txt", ws / "huge-link.txt");

    auto cut = read_workspace_file(ws, "huge-link.txt", WorkspaceRead{20000});
    ASSERT_TRUE(cut) << cut.reason;
    EXPECT_EQ(cut.bytes.size(), 20000u);
    // The link itself would measure 8 bytes, the length of its target "huge.txt".
    EXPECT_EQ(cut.size, 5ULL << 30) << "the real size of the file read, not of the link";
    EXPECT_EQ(cut.resolved, "huge.txt");
    // The same limit with Refuse gives a fault in place of the first 20000 bytes.
    const auto refused = read_workspace_file(ws, "huge.txt", WorkspaceRead{20000, Oversize::Refuse});
    EXPECT_EQ(refused.fault, WorkspaceFault::TooLarge) << refused.reason;
}

TEST_F(WorkspaceFileRead, text_is_cut_on_a_character_boundary_and_must_be_utf8) {
    test::write_text(ws / "accents.txt", "\xC3\xA9\xC3\xA9\xC3\xA9");  // three two-byte characters
    test::write_text(ws / "broken.txt", "ok\xFF");
    test::write_text(ws / "broken-late.txt", "abcd\xFF");
    // The last field asks for text. Of the six bytes in accents.txt five would end inside the
    // third é, so four are returned; with a limit of 6 nothing is cut.
    const WorkspaceRead text5{5, Oversize::Cut, true};
    EXPECT_EQ(read_workspace_file(ws, "accents.txt", text5).bytes, "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(read_workspace_file(ws, "accents.txt", WorkspaceRead{6, Oversize::Cut, true}).bytes,
              "\xC3\xA9\xC3\xA9\xC3\xA9");
    // The file has three bytes, so the bad one lies within the limit of 5 and is judged.
    EXPECT_EQ(read_workspace_file(ws, "broken.txt", text5).fault, WorkspaceFault::NotText);
    // Only the part kept is judged.
    EXPECT_EQ(read_workspace_file(ws, "broken-late.txt", WorkspaceRead{4, Oversize::Cut, true}).bytes, "abcd");
    // Raw reads keep any bytes.
    EXPECT_EQ(read_workspace_file(ws, "broken.txt", WorkspaceRead{100}).bytes, "ok\xFF");
}

TEST_F(WorkspaceFileRead, an_unreadable_file_is_refused_with_the_system_reason) {
    // Root may read a file whatever its mode, so the refusal expected below would not happen; a
    // true result ends the test here.
    if (test::rerun_as_nobody_when_root()) return;
    test::write_text(ws / "locked.txt", "locked");
    fs::permissions(ws / "locked.txt", fs::perms::none);
    const auto got = read_workspace_file(ws, "locked.txt", WorkspaceRead{100});
    EXPECT_EQ(got.fault, WorkspaceFault::Failed);
    // Error 13 is EACCES, permission denied.
    EXPECT_NE(got.reason.find("os error 13"), std::string::npos) << got.reason;
}

TEST_F(WorkspaceFileRead, inspecting_says_what_an_entry_really_is_without_reading_it) {
    fs::create_symlink("sub", ws / "sublink");
    fs::create_symlink("sub/inner.txt", ws / "link-in.txt");
    fs::create_symlink(out, ws / "dir-out");
    ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);

    // The link is followed: the answer describes the folder behind it, under its real path.
    const auto folder = inspect_workspace_entry(ws, "sublink");
    ASSERT_TRUE(folder) << folder.reason;
    EXPECT_EQ(folder.kind, EntryKind::Folder);
    EXPECT_EQ(folder.resolved, "sub");
    const auto file = inspect_workspace_entry(ws, "link-in.txt");
    ASSERT_TRUE(file) << file.reason;
    EXPECT_EQ(file.kind, EntryKind::File);
    // Five bytes are the length of "inner"; the link itself would measure 13, the length of its
    // target.
    EXPECT_EQ(file.size, 5u);
    EXPECT_EQ(file.resolved, "sub/inner.txt");
    // Here a pipe is a kind to report, where reading it gives the fault NotRegular.
    EXPECT_EQ(inspect_workspace_entry(ws, "pipe").kind, EntryKind::Other);
    EXPECT_EQ(inspect_workspace_entry(ws, "dir-out").fault, WorkspaceFault::Outside);
}
