{ Declaration of DeviceDriver.dll for Free Pascal and Delphi.
  Windows: a 32-bit program (Delphi's Win32 platform, fpc -Pi386 -Twin32); a 64-bit one cannot
  load the DLL (error 193).
  Every function is stdcall: without it Pascal uses its own "register" convention, passes the
  arguments in registers, and the driver reads other values (screen 0, a text address as the
  screen number), answering 402004 or 402006. On Linux, where the tests run the same unit
  against libDeviceDriver.so, the convention is cdecl.
  Texts: PAnsiChar to GBK bytes ending in a zero byte (DDGbk, or an AnsiString of code page
  936). A UnicodeString (Delphi 2009 and later) must not be passed as PChar: that is UTF-16. }
unit DeviceDriver;

{$ifdef FPC}{$mode delphi}{$endif}

interface

const
  DD_RESULT_OK = 0;
  DD_RESULT_FAILED = 402004;
  DD_RESULT_BAD_ADDRESS = 402006;
  DD_MAX_TICKET_BYTES = 9;
  DD_MAX_WINDOW_BYTES = 9;
  DD_MAX_TEXT_BYTES = 255;
  DD_MIN_SCREEN = 1;
  DD_MAX_SCREEN = 12;

type
  TOpenDevice = function(iPort, unused: LongInt): LongInt;
    {$ifdef MSWINDOWS}stdcall{$else}cdecl{$endif};
  TCloseDevice = function(unused: LongInt): LongInt;
    {$ifdef MSWINDOWS}stdcall{$else}cdecl{$endif};
  TGetDeviceStatus = function(iAddr, unused: LongInt): LongInt;
    {$ifdef MSWINDOWS}stdcall{$else}cdecl{$endif};
  TShowCallInfo = function(iAddr: LongInt; pNumber, ppWinId, pStyle: PAnsiChar;
    unused: LongInt): LongInt; {$ifdef MSWINDOWS}stdcall{$else}cdecl{$endif};

var
  OpenDevice: TOpenDevice;
  CloseDevice: TCloseDevice;
  GetDeviceStatus: TGetDeviceStatus;
  ShowCallInfo: TShowCallInfo;

{ Loads the library by its full path (the driver reads DeviceDriverConf.ini beside it). False
  when it cannot be loaded or lacks a function. }
function DDLoad(const Path: AnsiString): Boolean;
{ What a result means. }
function DDMeaning(Code: LongInt): AnsiString;

implementation

uses
  {$ifdef FPC}dynlibs{$else}Windows{$endif};

function DDLoad(const Path: AnsiString): Boolean;
var
  Module: {$ifdef FPC}TLibHandle{$else}HMODULE{$endif};
begin
  Result := False;
  {$ifdef FPC}
  Module := LoadLibrary(Path);
  if Module = NilHandle then Exit;
  { The exports have plain names ("ShowCallInfo", not "ShowCallInfo@20"). }
  @OpenDevice := GetProcedureAddress(Module, 'OpenDevice');
  @CloseDevice := GetProcedureAddress(Module, 'CloseDevice');
  @GetDeviceStatus := GetProcedureAddress(Module, 'GetDeviceStatus');
  @ShowCallInfo := GetProcedureAddress(Module, 'ShowCallInfo');
  {$else}
  Module := LoadLibraryA(PAnsiChar(Path));
  if Module = 0 then Exit;
  @OpenDevice := GetProcAddress(Module, 'OpenDevice');
  @CloseDevice := GetProcAddress(Module, 'CloseDevice');
  @GetDeviceStatus := GetProcAddress(Module, 'GetDeviceStatus');
  @ShowCallInfo := GetProcAddress(Module, 'ShowCallInfo');
  {$endif}
  Result := Assigned(OpenDevice) and Assigned(CloseDevice) and Assigned(GetDeviceStatus) and
    Assigned(ShowCallInfo);
end;

function DDMeaning(Code: LongInt): AnsiString;
begin
  case Code of
    0: DDMeaning := 'OK';
    402004: DDMeaning := 'FAILED: not shown or not answered within 5 s, or refused at once (ticket or window over 9 bytes, screen 0 or below, text too long); it may still have been shown: see the log';
    402006: DDMeaning := 'BAD SCREEN: the screen number is above 12';
    -1: DDMeaning := 'NO SOCKETS: the socket library did not start';
    -2: DDMeaning := 'NO SERVER: nothing listens on 127.0.0.1:2011 (during a takeover, passes within seconds)';
    -3: DDMeaning := 'SEND FAILED: the request could not be sent';
    -4: DDMeaning := 'NO REPLY: no answer within 6 s (is another program holding port 2011?)';
    -5: DDMeaning := 'REPLY CUT: the reply ended early';
  else
    DDMeaning := 'unknown result';
  end;
end;

end.
