{ Sample: opens, shows ticket A001 called to window 三号窗口 on screen 1, asks screen 1 for its
  status and closes, printing each result with its meaning.
    fpc sample.pas            (Windows: fpc -Pi386 -Twin32 sample.pas; Delphi: Win32 platform)
    sample LIBRARY [SCREEN TICKET WINDOW]
  LIBRARY is the full path of DeviceDriver.dll. TICKET and WINDOW are passed on as bytes: on a
  Chinese Windows the command line is GBK. A call blocks up to 5 s: a program with a window
  makes it from a worker thread. }
program sample;

{$ifdef FPC}{$mode delphi}{$endif}

uses
  SysUtils, DeviceDriver;

const
  { 三号窗口 as its GBK bytes, whatever encoding this source is kept in. }
  DefaultWindow: AnsiString = #$C8#$FD#$BA#$C5#$B4#$B0#$BF#$DA;

procedure Show(const What: AnsiString; R: LongInt);
begin
  WriteLn(What, ': ', R, ' ', DDMeaning(R));
end;

var
  Screen, R, Failed: LongInt;
  Ticket, Window: AnsiString;
begin
  if (ParamCount <> 1) and (ParamCount <> 4) then
  begin
    WriteLn(StdErr, 'usage: sample LIBRARY [SCREEN TICKET WINDOW]');
    Halt(2);
  end;
  Screen := 1;
  Ticket := 'A001';
  Window := DefaultWindow;
  if ParamCount = 4 then
  begin
    if not TryStrToInt(ParamStr(2), Screen) then
    begin
      WriteLn(StdErr, 'the screen must be a number (1-12)');
      Halt(2);
    end;
    Ticket := ParamStr(3);
    Window := ParamStr(4);
  end;
  if not DDLoad(ParamStr(1)) then
  begin
    WriteLn(StdErr, 'cannot load ', ParamStr(1));
    Halt(2);
  end;
  Failed := 0;
  Show('OpenDevice', OpenDevice(1, 0));
  R := ShowCallInfo(Screen, PAnsiChar(Ticket), PAnsiChar(Window), '', 0);
  Show('ShowCallInfo', R);
  if R <> 0 then Failed := 1;
  R := GetDeviceStatus(Screen, 0);
  Show('GetDeviceStatus', R);
  if R <> 0 then Failed := 1;
  Show('CloseDevice', CloseDevice(0));
  Halt(Failed);
end.
