// The real program's start over an install that an update left unfinished: it finishes or undoes
// the install before anything else, and hands over to the new build when that one had started.
#ifdef VELTO_APP_BIN
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/version.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "update/install.h"
#include "update/update_files.h"
#include "update/update_journal.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

// The new build records how it was started, so the test sees the hand-over.
const std::string kNewApp = "#!/bin/sh\necho \"$0 $*\" > \"${0%/*}/ran\"\n";
const std::string kNewZeph = "#!/bin/sh\necho zeph 1.4.6\n";

void put(const fs::path& path, const std::string& text) {
    test::write_text(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// The real program installed in a folder of its own, with a new build staged beside it the way
// an update leaves it, stopped before the restart's trial (or after it confirmed).
struct StagedInstall {
    test::TempDir dir;
    test::TempHome home;
    UpdateFiles files;

    explicit StagedInstall(bool confirmed) {
        // A second name for the built program: the install's own file, not a link to the build.
        if (::link(VELTO_APP_BIN, (dir / "velto").c_str()) != 0) fs::copy_file(VELTO_APP_BIN, dir / "velto");
        ::link((dir / "velto").c_str(), (dir / "velto.previous").c_str());
        put(dir / "zeph", "#!/bin/sh\necho zeph 1.4.5\n");
        put(dir / "zeph.previous", "#!/bin/sh\necho zeph 1.4.5\n");
        files = UpdateFiles::around(dir / "velto");
        fs::create_directory(files.stage);
        put(files.stage_app(), kNewApp);
        put(files.stage_zeph(), kNewZeph);
        if (confirmed) test::write_text(files.started(), "");
        const UpdateJournal journal{.step = JournalStep::Staged,
                                    .version = "1.4.6",
                                    .kept = kAppVersion,
                                    .app = digest_of_bytes(kNewApp),
                                    .zeph = digest_of_bytes(kNewZeph),
                                    .previous_app = digest_of_file(dir / "velto").value(),
                                    .previous_zeph = digest_of_file(dir / "zeph").value()};
        EXPECT_TRUE(write_journal(files, journal));
    }

    // Starts the installed program with no display: past the install's repair it could not open
    // a window, so it ends there.
    platform::ProcessOutput start() const {
        auto run = platform::run_capture({.program = (dir / "velto").string(),
                                          .args = {"--automation"},
                                          .env = {{"DISPLAY", ""},
                                                  {"WAYLAND_DISPLAY", ""},
                                                  {"HOME", home.path().string()},
                                                  {"ASAN_OPTIONS", "detect_leaks=0"}}});
        EXPECT_TRUE(run) << (run ? "" : run.error());
        return run ? *run : platform::ProcessOutput{-1, "", ""};
    }
    std::string note() const { return test::read_text(files.note); }
};

}  // namespace

TEST(AppStart, an_install_whose_new_build_had_started_is_finished_and_the_new_build_starts_in_its_place) {
    StagedInstall install(/*confirmed=*/true);
    const auto run = install.start();
    EXPECT_EQ(run.status, 0) << run.err;
    // The new build ran under the installed name, with the arguments the program was given.
    EXPECT_EQ(test::read_text(install.dir / "ran"), (install.dir / "velto").string() + " --automation\n");
    EXPECT_EQ(test::read_text(install.dir / "velto"), kNewApp);
    EXPECT_EQ(test::read_text(install.dir / "zeph"), kNewZeph);
    EXPECT_EQ(fs::file_size(install.dir / "velto.previous"), fs::file_size(VELTO_APP_BIN));
    EXPECT_FALSE(fs::exists(install.files.stage));
    EXPECT_FALSE(fs::exists(install.files.journal));
    EXPECT_NE(install.note().find("finished an update that was interrupted"), std::string::npos) << install.note();
}

TEST(AppStart, an_install_left_by_a_close_during_the_restart_pause_is_undone_and_the_installed_build_goes_on) {
    StagedInstall install(/*confirmed=*/false);
    const FileDigest before = digest_of_file(install.dir / "velto").value();
    const auto run = install.start();
    // It went on to open its window, which it cannot do here.
    EXPECT_NE(run.err.find("error building the VELTO local app"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(install.dir / "ran"));
    EXPECT_TRUE(file_is_whole(install.dir / "velto", before));
    EXPECT_EQ(test::read_text(install.dir / "zeph"), "#!/bin/sh\necho zeph 1.4.5\n");
    EXPECT_FALSE(fs::exists(install.files.stage));
    EXPECT_FALSE(fs::exists(install.files.journal));
    EXPECT_NE(install.note().find("update failed: the update was interrupted \u2014 kept v1.4.5"), std::string::npos)
        << install.note();
}
#endif
