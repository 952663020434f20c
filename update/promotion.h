#pragma once
// Ending an install from its journal: the staged build takes the installed names (after a good
// previous build is made sure of), or it is thrown away, or, when its files were damaged half-way,
// the installed names get the previous build back. The caller holds the install folder's lock.
#include "common/result.h"
#include "update/update_files.h"
#include "update/update_journal.h"

namespace velto {

// Renames the staged zeph and app into place, one after the other, then marks the journal done and
// removes it with the stage folder; a journal that says "promoting" or "done" is taken up where it
// stopped. Refuses, changing nothing installed, when the staged files are not whole or no good
// previous build can be kept.
Status promote(const UpdateFiles& files, UpdateJournal journal);

// For an install stopped half-way whose staged files are not whole: puts the previous app and zeph
// back where the new ones already are (or takes away a zeph the release added), then discards the
// stage and the journal. Fails, changing no more, when a previous copy it needs is not whole.
Status roll_back(const UpdateFiles& files, const UpdateJournal& journal);

// Removes the stage folder and the journal; the installed files stay as they are.
void discard_stage(const UpdateFiles& files);

}  // namespace velto
