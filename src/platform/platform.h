// The one contract between the driver and the operating system: sockets, threads, locks,
// events, the clock, files and INI reading. posix/ and win32/ implement it; CMake picks one.
// Nothing outside src/platform/ includes an OS header.
//
// Error convention of the platform layer: a call that can fail says so in its result, 0 (or a
// valid handle) for success and -1 (or an invalid handle, false) for failure; the serial
// functions have their own named negative codes (serial.h). Nothing throws. A call that fails
// because a system call failed keeps that call's reason for the calling thread: LastOsError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// ---------------------------------------------------------------------------------------------
// The system's reason for a failure. Every call of this layer that fails because a system call
// failed keeps that call's code (errno, GetLastError, WSAGetLastError; pthread's result) for the
// calling thread, serial ports included, until the thread's next such failure; a failure with no
// system call behind it (a bad argument, a port this layer already has open) keeps 0. Nothing a
// caller does in between (logging, freeing, closing) changes it: read it once the failure is
// known. 0 when the thread has had no such failure.
int LastOsError();
// The system's message for `code` into `out` (at most size - 1 bytes and a NUL; POSIX
// strerror_r, Windows FormatMessageA in the ANSI code page), without a trailing CR LF, period
// or space. Returns its length; 0 (and an empty `out`) when the system has no text for it.
// Allocates nothing.
size_t OsErrorText(int code, char* out, size_t size);

// ---------------------------------------------------------------------------------------------
// Sockets. One type for both systems: a Windows SOCKET (UINT_PTR) and a POSIX descriptor both
// fit an intptr_t, and INVALID_SOCKET (~0) reads as -1.
using Socket = std::intptr_t;
constexpr Socket kInvalidSocket = -1;

// Starts the socket library (WSAStartup 2.2 on Windows, nothing on POSIX). 0 on success.
int SocketStartup();
// Releases one start of the socket library (WSACleanup; nothing on POSIX).
void SocketCleanup();

// A listening IPv4 TCP socket bound to `address` (dotted text; nullptr or "0.0.0.0" = every
// interface) and `port`. POSIX sets SO_REUSEADDR, Windows SO_EXCLUSIVEADDRUSE, so a second live
// listener on the same port is refused on both. kInvalidSocket on failure.
Socket TcpListen(const char* address, uint16_t port, int backlog);

enum class AcceptError { kNone, kTransient, kFatal };
// Waits for the next connection. On failure returns kInvalidSocket and says whether the
// failure is transient (out of descriptors or memory, aborted connection, interrupted call)
// or the listening socket itself is broken.
Socket TcpAccept(Socket listener, AcceptError* error);

// Connects to address:port (dotted IPv4). kInvalidSocket on failure. Blocks as long as the
// system tries: a connect to a listener whose queue is full waits for minutes on Linux, and on
// Windows a refused port is tried again for about a second. Where a wait must be bounded, use
// ConnectLoopback or ConnectWithin.
Socket TcpConnect(const char* address, uint16_t port);

// Connects to 127.0.0.1:port, waiting at most `timeout_ms` (0 or more) for the connection to be
// made: the connect never waits past that bound. A connected (blocking) socket, or
// kInvalidSocket when the port refused, the time ran out or the socket could not be made. On
// Windows the system is asked not to try a refused connection again (it otherwise keeps trying
// for about a second).
Socket ConnectLoopback(uint16_t port, int timeout_ms);
// A TCP socket bound to `address` (network order, as LocalEndpoint gives it) on a port the system
// picks, not yet connected: its own endpoint is known before it connects, so that the one who
// accepts it can be told before the connection exists. `address` 0 (any) makes a socket that is
// not bound: its connect picks the endpoint. kInvalidSocket on failure.
Socket BoundTcpSocket(uint32_t address);
// Connects `s` (a new or bound socket) to address:port (address in network order) as
// ConnectLoopback does: 0 connected, `s` then blocking; -1 refused, failed or timed out, `s`
// left for the caller to close.
int ConnectWithin(Socket s, uint32_t address, uint16_t port, int timeout_ms);

// One send call; returns the bytes sent or -1. Never raises SIGPIPE.
int SendSome(Socket s, const void* data, size_t length);
// Sends until every byte is out. 0 on success, -1 on failure.
int SendAll(Socket s, const void* data, size_t length);
// Waits until `s` is readable: 1 readable (data or end of stream), 0 timed out, -1 failed.
int WaitReadable(Socket s, int timeout_ms);
// Its two forms on Windows, both answering as WaitReadable. A select is what Windows runs. Under
// Wine a process whose threads sit in socket calls can stall in its own end, and the callers'
// and handlers' waits are where they sit at a busy quit, so there the wait is on the thread's own
// event, which the socket signals. The socket then stays non-blocking, unseen by its users:
// SendSome still waits for room, and Recv for data. Another socket tied to the same thread can
// wake that wait: the Recv after it then waits for the rest of the wait's time and answers
// kNothingYet if nothing came. Tests call each form. On POSIX both are WaitReadable.
int WaitReadableBySelect(Socket s, int timeout_ms);
int WaitReadableByEvent(Socket s, int timeout_ms);
// The thread's own wait event (see WaitReadableByEvent), closed: a thread the library started
// closes it as it ends, and the library's entry closes it for the application's threads.
// Nothing on POSIX. ThreadWaitEventsOpen counts those open in the process (for leak checks).
void ReleaseThreadWaitEvent();
int ThreadWaitEventsOpen();
// One receive call: bytes read (> 0), 0 when the peer closed, -1 on error; kNothingYet (see
// below) after an event wait that said readable and whose time then ran out with nothing.
int Recv(Socket s, void* buffer, size_t size);
// What has already arrived, read without waiting: as Recv, or kNothingYet. Saves the wait's
// system call where a message is usually there by the time it is read. Windows reads a blocking
// socket only by waiting, so there it always answers kNothingYet and the caller waits.
enum RecvReadyResult : int { kNothingYet = -2 };
int RecvReady(Socket s, void* buffer, size_t size);
// Ends our sending direction (the peer then reads end of stream).
void ShutdownSend(Socket s);
void CloseSocket(Socket s);
// The peer's IPv4 address as dotted text in `out` (16 bytes). False when it cannot be told.
bool RemoteAddress(Socket s, char out[16]);
// The socket's own and its peer's IPv4 endpoint: the address as it is on the wire (network
// order), the port in host order. False when it cannot be told.
bool LocalEndpoint(Socket s, uint32_t* address, uint16_t* port);
bool PeerEndpoint(Socket s, uint32_t* address, uint16_t* port);
// A connected pair of TCP sockets over loopback (Windows has no socketpair). 0 on success.
int TcpPair(Socket out[2]);

// ---------------------------------------------------------------------------------------------
// Threads. Started detached; the body's result is not read by anyone.
using ThreadBody = int (*)(void* argument);
// Stack size for request handlers and link workers: a 32-bit process must hold thousands of
// waiting calls at once.
constexpr size_t kSmallStack = 256 * 1024;
// True when the thread started. The caller keeps ownership of `argument` on failure. Whatever
// the body throws ends that thread only: it is caught and the failure reporter, when one is
// set, gets `failure_note` (nullptr when none was given).
bool StartThread(ThreadBody body, void* argument, size_t stack_size,
                 const char* failure_note = nullptr);
// Who hears of a thread whose body threw (the platform layer itself cannot log).
using ThreadFailureReporter = void (*)(const char* failure_note);
void SetThreadFailureReporter(ThreadFailureReporter report);
void SleepMs(unsigned milliseconds);
// Number of threads of this process (for leak checks in tests); -1 when unknown.
int ThreadCount();

// ---------------------------------------------------------------------------------------------
// A plain lock (CRITICAL_SECTION / pthread mutex). Trivially constructible so that it can sit in
// static tables that are filled from the library entry: call Init before first use. Only for
// those tables (a group's queue, the TWP row history); module-private state takes std::mutex and
// std::condition_variable. Which lock for what, the bounds of every wait, what may be done under
// a lock and the order in which locks nest: docs/architecture.md, "Locks and waits".
struct Lock {
  alignas(16) unsigned char storage[64];
  void Init();
  void lock();
  void unlock();
};

// Auto-reset event: one Signal releases exactly one Wait (or the next one to come). Only for a
// handler's wait on its queued entry (docs/architecture.md, "Locks and waits"); any other thread
// that waits to be told something by another waits on a condition variable.
struct EventObject;
using Event = EventObject*;
enum WaitResult { kWaitSignalled = 0, kWaitTimedOut = 1, kWaitFailed = -1 };
Event EventCreate();  // not signalled; nullptr on failure
void EventSignal(Event e);
int EventWait(Event e, unsigned timeout_ms);  // a WaitResult
void EventClose(Event e);
// Events currently open in this process (for leak checks in tests).
int EventsOpen();

// The process is ending and its other threads are gone: Windows ends them before it sends the
// unload notification, so a lock one of them held is never released. From then on the log
// writer and the file appends take no lock (nobody is left to write at the same time).
void MarkProcessEnding();
bool ProcessEnding();

// ---------------------------------------------------------------------------------------------
// Clock.
struct DateTime {
  int year, month, day, hour, minute, second, millisecond;
};
DateTime UtcNow();
// The same clock as milliseconds since 1970-01-01 00:00 UTC, without the calendar (the log
// stamps every line and keeps its own calendar, which takes no lock).
int64_t UtcMilliseconds();

// ---------------------------------------------------------------------------------------------
// Files. Paths are byte strings in the system's own form; kPathSeparator joins them.
extern const char kPathSeparator;
bool FolderExists(const char* path);
bool CreateFolder(const char* path);
// False when `path` is no file: the system's reason is kept when the look itself failed (no
// such file, no right to the folder), none when it names a folder.
bool FileExists(const char* path);
// Opens `path` for appending in the platform's text mode (so "\n" is CR LF on Windows), writes
// `length` bytes with one call, closes it. False when the file could not be opened. Appends of
// several threads and processes to one file never mix, on either system. Allocates nothing for a
// short line (a log line must still be written when memory has run out). The file is shared every
// way while it is open here.
bool AppendToFile(const char* path, const char* data, size_t length);
// Files the log writer keeps open between lines. A POSIX descriptor and a Windows HANDLE both fit
// an intptr_t; INVALID_HANDLE_VALUE reads as -1.
using FileHandle = std::intptr_t;
constexpr FileHandle kInvalidFile = -1;
// Which file an open handle is (device and inode; volume serial and file index), taken once when
// it is opened, so that a line's check of the path costs no look at the open file's identity.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
};
// Opens `path` for appending, creating it when missing, and tells its identity when `identity`
// is given. Other writers (threads or processes) may append to it at the same time and readers
// may read it. Whether it may be deleted or moved while it is open: OpenFileRefusesDelete.
// kInvalidFile on failure.
FileHandle OpenForAppend(const char* path, FileIdentity* identity = nullptr);
// Appends `length` bytes, in the platform's text mode as AppendToFile, landing whole at the end
// whatever other threads and processes append to the file (POSIX: one write with O_APPEND;
// Windows: the appends of every process that loaded the library take turns, since under Wine an
// append finds the end and writes in two steps). False on a write error.
bool WriteToFile(FileHandle file, const char* data, size_t length);
void CloseFile(FileHandle file);
// True while `path` still names the open `file`: false once the file was moved or deleted, or
// the path now names another file or nothing. Reads the open file's identity itself.
bool FileStillAt(FileHandle file, const char* path);
// The line is written only while `path` still names `file`, whose identity from its open is
// `identity`: one look at the path per line (POSIX one stat; Windows the handle's own state,
// which shows a delete at once, and the path's attributes, with the path opened only when
// those are in doubt), taken within the append's turn, so no other line falls between look and
// write. A deleted or moved file is thus noticed by the very next line.
enum class LineAppend { kWritten, kNotThere, kFailed };
LineAppend AppendWhileAt(FileHandle file, const FileIdentity& identity, const char* path,
                         const char* data, size_t length);
// Whether a file from OpenForAppend refuses to be deleted or moved, and its folder too, while it
// is open. False on POSIX and on Windows, where the file is shared for delete: a delete or move
// by an archive job succeeds and the next line sees it (the handle's pending delete and link
// count, the path). True under Wine (told at run time), which cannot show a delete by a Windows
// program on an open handle: there the file is held without delete sharing, so such a delete is
// refused while the file is open rather than taking the lines written after it.
bool OpenFileRefusesDelete();
// Deletes the file `path`: 0 deleted, 1 it was not there, -1 it could not be deleted (read-only,
// in use, no right to the folder).
int RemoveFile(const char* path);
// Deletes `name` in `folder` only when it is a plain file of that folder under that very name:
// a link is never followed (POSIX unlinks nothing but plain files; Windows opens the name without
// following a reparse point, checks that the handle's final path is folder\name and deletes
// through that handle, which under Wine, where a Unix link reads as a plain file, tells a link
// by its target's path). As RemoveFile, and -2 when it is no such file or the check cannot be
// made: it is left alone.
int RemoveFileInFolder(const char* folder, const char* name);
// The names of the plain files in `folder` (no sub-folders), in no particular order. False
// when the folder cannot be read.
bool ListFiles(const char* folder, std::vector<std::string>* names);
// The folder of the module that holds `address_in_module` (GetModuleFileNameA / dladdr), with
// its trailing separator; empty when it cannot be told.
std::string ModuleFolder(const void* address_in_module);

// ---------------------------------------------------------------------------------------------
// Private-profile (INI) reading with the semantics of GetPrivateProfileStringA / IntA.
// Copies the value (or `fallback` when the key is missing) into `out` and returns its length;
// a value longer than size - 1 bytes keeps its first size - 1 bytes, as Windows does.
uint32_t ProfileString(const char* section, const char* key, const char* fallback, char* out,
                       uint32_t size, const char* file);
// The integer value of a key; `fallback` when the key is missing or empty.
uint32_t ProfileInt(const char* section, const char* key, int fallback, const char* file);

}  // namespace plat
