// Starts the controller links: a serial-link thread for every enabled serial controller and,
// once, the network listener for all controllers attached by network.
#pragma once

namespace dd {

// Called by the request server after it has claimed port 2011, before it serves requests.
void StartControllerLinks();

}  // namespace dd
