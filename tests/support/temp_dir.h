#pragma once
// Temporary folders and a temporary HOME for one test.
#include <filesystem>
#include <optional>
#include <string>

namespace velto::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Points HOME at a fresh folder for the test's life and restores it afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path velto() const { return dir_.path() / ".velto"; }

private:
    TempDir dir_;
    std::optional<std::string> previous_;
};

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace velto::test
