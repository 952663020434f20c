#pragma once
// How much of each member the app sends and the server keeps. The app cuts to these before
// sending; the server cuts again, so an older or a foreign app cannot store more.
#include <cstddef>

namespace velto::team_wire {

// A machine's name: a host name fits, with room to spare.
inline constexpr std::size_t kMachineNameMax = 255;
// An event's kind: a short word; anything longer is not one of ours.
inline constexpr std::size_t kEventKindMax = 200;
// An event's summary: a short description (a sentence, a chat message); keeps each shipment small.
inline constexpr std::size_t kEventSummaryMax = 1900;
// An event's payload: a tag or small detail (a task's title, a label).
inline constexpr std::size_t kEventPayloadMax = 4900;
// An event's content, a long body (a run's transcript, a file's text): a reader need not read more.
inline constexpr std::size_t kEventContentMax = 99000;

// The situation a plan request carries, bounded so that one request stays small:
// the workspace's files listed (the first in walking order),
inline constexpr std::size_t kManifestEntriesMax = 400;
// the newest commits, one line each,
inline constexpr std::size_t kGitLogLinesMax = 10;
// the user's newest chat messages, each cut,
inline constexpr std::size_t kFounderWordsMax = 50;
inline constexpr std::size_t kFounderWordMax = 1000;
// the files the server asked to read, each cut,
inline constexpr std::size_t kRequestedFilesMax = 5;
inline constexpr std::size_t kRequestedFileTextMax = 20000;
// and the last run's outcome in a sentence.
inline constexpr std::size_t kOutcomeSummaryMax = 800;

}  // namespace velto::team_wire
