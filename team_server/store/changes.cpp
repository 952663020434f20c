#include "team_server/store/changes.h"

#include <string>

namespace velto::teamserver {

void note_machine_changed(Db& db, std::int64_t machine_id) {
    if (db.dialect() == Dialect::Postgres) {
        // Delivered with the commit, to every connection that listens, in this process and others.
        static const std::string notify = std::string("SELECT pg_notify('") + kChangesChannel + "', CAST(? AS TEXT))";
        db.query(notify).with(machine_id).run_later();
        return;
    }
    db.query("INSERT INTO changes(machine_id) VALUES(?)").with(machine_id).run();
    db.query("DELETE FROM changes WHERE id <= (SELECT MAX(id) FROM changes) - ?").with(kChangesKept).run();
}

}  // namespace velto::teamserver
