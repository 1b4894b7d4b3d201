// Starts the controller links: a serial-link thread for every enabled serial controller and,
// once, the network listener for all controllers attached by network.
#pragma once

#include "core/serving_term.h"

namespace dd {

// Called by the request server once it holds port 2011, before it serves requests: the links
// of `term`, which end (letting their ports go) when that term ends. kNoTerm: links that no
// term's end stops (tests that start links without a request server).
void StartControllerLinks(ServingTerm term = kNoTerm);

}  // namespace dd
