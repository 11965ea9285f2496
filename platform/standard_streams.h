// Standard input, output and error that the parent closed: left closed, the descriptors 0-2
// would be handed to the next files the process opens, so that the setup reader would wait on
// an internal descriptor and events would be written into another file. Called once, first
// thing in main(), before any other thread or file exists.
#pragma once

namespace earshot {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed: an empty input, an
// output that discards. One that cannot be opened stays closed.
void openClosedStandardStreams();

}  // namespace earshot
