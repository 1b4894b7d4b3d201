// The ports a serving process holds, and when it lets them go. Only the process that holds the
// request port (2011) runs controller links; it holds the controller listener (9002) and the
// serial ports of its groups for as long as it holds 2011, its "serving term". A term ends when
// the request listener breaks: every link of that term then ends and lets its port go, so that
// whichever process holds 2011 next can claim them. A port that another holder still has (a
// process that is ending, an exclusive listener whose accepted connection lingers on Windows) is
// tried again at the claim interval until this process holds it.
#pragma once

namespace dd {

// The pause between two tries to claim a port (2011, 9002, a serial port) that another holder
// has: how long callers and controllers may go unserved after that holder lets it go.
constexpr unsigned kClaimRetryMs = 3000;

// A term's number. kNoTerm is no term: the current one while this process serves nothing, and
// given to a link, a link outside any term, which no term's end stops (a link a test drives).
using ServingTerm = unsigned;
constexpr ServingTerm kNoTerm = 0;

// This process now holds port 2011: a new term begins (the links started for it are given it).
ServingTerm BeginServingTerm();
// This process no longer holds port 2011: the current term ends, and every wait of its links
// (PauseWhileServing) returns at once.
void EndServingTerm();
// True while `term` is the current term (always for kNoTerm).
bool StillServing(ServingTerm term);
// The current term, kNoTerm while this process serves nothing.
ServingTerm CurrentServingTerm();
// Sleeps `milliseconds`, or less when `term` ends meanwhile; true when it still runs.
bool PauseWhileServing(ServingTerm term, unsigned milliseconds);

// Link threads (serial links, the network listener) that have not yet ended, of any term: a
// process that lost port 2011 waits for its links to let their ports go before it claims it
// again, so that the threads stay bounded however often the port is lost.
void LinkThreadStarted();
void LinkThreadEnded();
int LinkThreadsRunning();
// Waits (at most `timeout_ms`) until no link thread runs; true when none does.
bool WaitForLinkThreadsToEnd(unsigned timeout_ms);

}  // namespace dd
