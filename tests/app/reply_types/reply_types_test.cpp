// The reply types the build makes from a page contract (cmake/page_contract.mjs), made from a small
// declaration with every kind of member: their JSON is the declared members in the declared order,
// an optional member is there only when set, and an answer that may fail is "ok" with what was done
// or not "ok" with its sentence. A declaration outside the one style of answers does not build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/reply_types/fixture_replies.h"
#include "tests/support/temp_dir.h"

using namespace velto;
namespace fixture = velto::fixture;

namespace {

template <class Reply>
std::string text_of(const Reply& reply) {
    return OrderedJson(reply).dump();
}

}  // namespace

TEST(ReplyTypes, an_object_answer_has_its_declared_members_in_order_and_optional_ones_only_when_set) {
    fixture::GetShelf shelf{
        .name = "top", .count = 2, .colour = "red", .books = {{.title = "a"}, {.title = "b", .pages = 120}}};
    EXPECT_EQ(
        text_of(shelf),
        R"({"name":"top","count":2,"colour":"red","books":[{"title":"a"},{"title":"b","pages":120}],"label":null})");
    shelf.label = "oak";
    shelf.note = "by the door";
    shelf.dusty = true;
    EXPECT_EQ(text_of(shelf),
              R"({"name":"top","count":2,"colour":"red","books":[{"title":"a"},{"title":"b","pages":120}],)"
              R"("label":"oak","note":"by the door","dusty":true})");
    EXPECT_EQ(fixture::GetShelf::command, "get_shelf");
    EXPECT_EQ(text_of(fixture::Forget{}), "null");
}

TEST(ReplyTypes, an_answer_that_may_fail_is_ok_with_what_was_done_or_not_ok_with_its_sentence) {
    const struct {
        const char* name;
        fixture::TakeBook reply;
        const char* text;
    } cases[] = {
        {"done", fixture::TakeBookDone{.left = 3}, R"({"ok":true,"left":3})"},
        {"refused", fixture::TakeBookRefused{.error = "no such book"}, R"({"ok":false,"error":"no such book"})"},
        {"refused with its own member", fixture::TakeBookRefused{.error = "the shelf is locked", .locked = true},
         R"({"ok":false,"error":"the shelf is locked","locked":true})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(c.reply), c.text) << c.name;
        EXPECT_EQ(c.reply.ok(), std::string(c.text).starts_with(R"({"ok":true)")) << c.name;
    }
    // A refusal that is only its sentence takes a failure of the layers below as it is.
    const fixture::DustShelf refused = fail("the duster is lost", ErrorKind::Other);
    EXPECT_EQ(text_of(refused), R"({"ok":false,"error":"the duster is lost"})");
    EXPECT_EQ(text_of(fixture::DustShelf{fixture::DustShelfDone{}}), R"({"ok":true})");
}

TEST(ReplyTypes, a_declaration_outside_the_one_style_of_answers_does_not_build) {
    test::TempDir dir;
    const struct {
        const char* name;
        const char* reply;
    } cases[] = {
        {"a refusal without ok", R"({"one_of": [{"object": {"ok": {"const": true}}}, {"object": {"error": "text"}}]})"},
        {"null for success", R"({"one_of": ["null", {"object": {"ok": {"const": false}, "error": "text"}}]})"},
        {"a bare boolean", R"("boolean")"},
        {"ok outside an outcome", R"({"object": {"ok": {"const": true}}})"},
        {"a refusal without its sentence",
         R"({"one_of": [{"object": {"ok": {"const": true}}}, {"object": {"ok": {"const": false}}}]})"},
    };
    for (const auto& c : cases) {
        const auto declaration = dir.path() / "declaration.json";
        std::ofstream(declaration) << R"({"words": {}, "events": {}, "commands": {"do_it": {"args": {}, "reply": )"
                                   << c.reply << "}}}";
        const std::string command = std::string(VELTO_NODE) + " " + VELTO_GENERATOR + " " + declaration.string() +
                                    " --replies " + (dir.path() / "out.h").string() + " 2>/dev/null";
        EXPECT_NE(std::system(command.c_str()), 0) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.h")) << c.name;
    }
}
