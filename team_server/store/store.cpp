/*
 * Settles which database a data folder uses and opens the store over it. The choice is kept under
 * "database" in the folder's settings file, and an empty text stands for the SQLite file inside
 * the folder. Opening by folder alone reads that choice and passes it to the open that takes a
 * StoreLocation, which prepares the folder first and then picks SQLite or PostgreSQL.
 */
#include "team_server/store/store.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/files.h"
#include "common/json.h"
#include "team_server/accounts/accounts.h"
#include "team_server/store/pg_store.h"
#include "team_server/store/sqlite_store.h"

namespace velto::teamserver {
namespace {
constexpr std::size_t kSettingsMax = 64u << 10;
}  // namespace

bool is_postgres_url(const std::string& text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// symlink_status looks at the link itself, so a dangling link counts as present and is refused by
// the read. Taken for a missing file, it would quietly select SQLite.
Result<std::string> database_of(const std::filesystem::path& data_dir) {
    const auto file = data_dir / kSettingsFile;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return std::string();
    auto text = read_regular_file(file, BoundedRead{kSettingsMax, FinalLink::Refuse, Oversize::Refuse});
    if (!text) return fail("cannot read " + file.string() + ": " + text.error());
    const auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return fail(file.string() + " is not a JSON object");
    const auto it = parsed->find("database");
    if (it == parsed->end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(file.string() + ": \"database\" must be text");
    const std::string database = it->get<std::string>();
    if (!database.empty() && !is_postgres_url(database))
        return fail(file.string() + ": \"database\" must start with postgresql://");
    return database;
}

// Starts from the settings already on file so that other keys survive. A file that cannot be read
// or parsed stops the change instead of being overwritten.
Status set_database_of(const std::filesystem::path& data_dir, const std::string& database) {
    Json settings = Json::object();
    const auto file = data_dir / kSettingsFile;
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
        auto text = read_regular_file(file, BoundedRead{kSettingsMax, FinalLink::Refuse, Oversize::Refuse});
        if (!text) return fail("cannot read " + file.string() + ": " + text.error());
        const auto parsed = parse_json(*text);
        if (!parsed || !parsed->is_object()) return fail(file.string() + " is not a JSON object");
        settings = *parsed;
    }
    // To database_of an erased key and one that was never set mean the same: the folder's own
    // SQLite file.
    if (database.empty()) settings.erase("database");
    else settings["database"] = database;
    return write_file_atomic(file, dump_pretty(settings) + "\n", FileMode::OwnerOnly);
}

Result<std::optional<std::int64_t>> Store::find_token_id(const std::string& token) {
    return read([&](Db& db) { return find_token(db, token); });
}

Result<std::unique_ptr<Store>> Store::open(const StoreLocation& where) {
    if (auto made = make_dirs(where.data_dir); !made)
        return fail("cannot create the data folder " + where.data_dir.string() + ": " + made.error());
    // Activity, prompts and secret hashes live here: only the owner may look in.
    ::chmod(where.data_dir.c_str(), 0700);
    if (where.database.empty()) return SqliteStore::open(where.data_dir / "velto-server.db");
    // A location can come from a caller who never went through database_of, so the form of the
    // address is checked here too.
    if (!is_postgres_url(where.database)) return fail("the database must be a postgresql:// address");
    return PgStore::open(where.database, where.connections);
}

}  // namespace velto::teamserver

namespace velto::teamserver {

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& data_dir) {
    auto database = database_of(data_dir);
    if (!database) return Error{database.error()};
    return open(StoreLocation{data_dir, *database});
}

}  // namespace velto::teamserver
