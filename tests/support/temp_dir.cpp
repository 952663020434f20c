/*
 * Gives a test a folder of its own, or a whole HOME, that goes away with the object, and reads and
 * writes small files whole. TempHome holds a TempDir, so its destructor body restores HOME first
 * and the folder is deleted after that.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velto::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-test-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so path_ can be taken from it only
    // afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The rights are added before increment() tries to enter the folder; symlinks are passed
        // over because permissions() would follow them out of the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    // The walk yields what lies below path_, not path_ itself.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() {
    if (const char* home = std::getenv("HOME")) previous_ = home;
    ::setenv("HOME", dir_.path().c_str(), 1);
}

TempHome::~TempHome() {
    if (previous_) ::setenv("HOME", previous_->c_str(), 1);
    else ::unsetenv("HOME");
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace velto::test
