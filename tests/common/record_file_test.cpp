// The bounded file of records: the newest kept within a count and a size at whole records, a torn
// record skipped, the owner's alone, never through a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/record_file.h"
#include "tests/support/temp_dir.h"

namespace velto::test {
namespace {

// The number tells the records apart when they are read back; the padding sets the length of the
// line.
Json record(std::size_t i, std::size_t pad = 0) { return {{"n", i}, {"pad", std::string(pad, 'x')}}; }

// Reduces records to their numbers, in the order read, so one comparison checks both which were
// kept and that the oldest comes first.
std::vector<std::size_t> numbers(const std::vector<Json>& records) {
    std::vector<std::size_t> out;
    for (const auto& r : records) out.push_back(r["n"].get<std::size_t>());
    return out;
}

TEST(RecordFile, keeps_the_newest_records_within_the_count_and_the_size_cut_at_whole_records) {
    TempDir dir;
    const auto path = dir / "kept" / "records.jsonl";
    struct Case {
        RecordBounds bounds;
        std::size_t appended;
        std::size_t pad;
        std::vector<std::size_t> kept;
    };
    // In the second case two lines fit into 250 bytes and a third would not, so of 0 to 4 only 3
    // and 4 stay, although the count would allow 100.
    const Case cases[] = {
        {{3, 1 << 20}, 5, 0, {2, 3, 4}},  // the count
        {{100, 250}, 5, 80, {3, 4}},      // the size: each line is about 100 bytes
    };
    for (const Case& c : cases) {
        // Each case starts without a file, or the records of the case before would count too. On
        // the first round there is nothing to remove, which is no error.
        std::filesystem::remove(path);
        for (std::size_t i = 0; i < c.appended; ++i) ASSERT_TRUE(append_record(path, record(i, c.pad), c.bounds));
        EXPECT_EQ(numbers(read_records(path, c.bounds)), c.kept);
        EXPECT_LE(std::filesystem::file_size(path), c.bounds.max_bytes);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The test itself does not create "kept"; the first append has to, and with access for the
    // owner alone.
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(RecordFile, a_record_larger_than_the_whole_bound_is_refused_and_what_was_kept_stays) {
    TempDir dir;
    const auto path = dir / "records.jsonl";
    const RecordBounds bounds{100, 250};
    ASSERT_TRUE(append_record(path, record(0), bounds));
    ASSERT_TRUE(append_record(path, record(1), bounds));
    // 400 bytes of padding exceed the 250 of the bound on their own, so dropping older records
    // could not make room. Both ways of writing must fail before they touch the file.
    EXPECT_FALSE(append_record(path, record(2, 400), bounds));
    EXPECT_FALSE(write_records(path, {record(3, 400)}, bounds));
    EXPECT_EQ(numbers(read_records(path, bounds)), (std::vector<std::size_t>{0, 1}));
}

TEST(RecordFile, a_torn_or_broken_record_is_skipped_alone_and_the_next_write_drops_it) {
    TempDir dir;
    const auto path = dir / "records.jsonl";
    const RecordBounds bounds{10, 1 << 20};
    // Five pieces: a good record, text that is no JSON, valid JSON that is no object, another good
    // record, and a last one cut off without its newline.
    write_text(path, "{\"n\":0}\nnot json\n[1,2]\n{\"n\":1}\n{\"n\":2,\"pa");
    EXPECT_EQ(numbers(read_records(path, bounds)), (std::vector<std::size_t>{0, 1}));
    // Bytes simply added at the end would run on from the torn piece and spoil record 3 as well,
    // so the append has to write the good records anew.
    ASSERT_TRUE(append_record(path, record(3), bounds));
    EXPECT_EQ(numbers(read_records(path, bounds)), (std::vector<std::size_t>{0, 1, 3}));
    EXPECT_EQ(read_text(path).find("not json"), std::string::npos);
}

TEST(RecordFile, a_link_or_a_folder_in_its_place_is_never_read) {
    TempDir dir;
    const RecordBounds bounds{10, 1 << 20};
    write_text(dir / "elsewhere.jsonl", "{\"n\":7}\n");
    // The target holds a valid record, so an empty result shows that the link was refused and not
    // that nothing could be parsed.
    ASSERT_EQ(::symlink((dir / "elsewhere.jsonl").c_str(), (dir / "link.jsonl").c_str()), 0);
    EXPECT_TRUE(read_records(dir / "link.jsonl", bounds).empty());
    // Writing replaces the link itself; the file it pointed at stays as it was.
    ASSERT_TRUE(append_record(dir / "link.jsonl", record(1), bounds));
    EXPECT_EQ(read_text(dir / "elsewhere.jsonl"), "{\"n\":7}\n");
    std::filesystem::create_directories(dir / "folder.jsonl");
    EXPECT_TRUE(read_records(dir / "folder.jsonl", bounds).empty());
}

}  // namespace
}  // namespace velto::test
