#include "core/device_tables.h"

// Zero-initialised static storage: no constructor runs, so the tables are valid even before the
// library entry (and the loader's order of static initialisers) gets to them.
DeviceTablesT DeviceTables;
