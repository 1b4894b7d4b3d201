/* Process entry of the sample linked for the MSVC target without the MSVC run-time's start-up
 * (none is installed where the kit is tested): runs main and ends the process through the C
 * library's exit, which flushes the output (the driver's threads would keep a process whose
 * first thread merely returned). */
int main(void);
void __cdecl exit(int status);
void __cdecl mainCRTStartup(void) { exit(main()); }
