Attribute VB_Name = "DeviceDriver"
' Declaration of DeviceDriver.dll for VB6 and VBA, with a sample (Sub DeviceDriverSample).
' Reviewed only: no VB6 or Office runs on the machines that test this kit.
'
' 32-bit only: VB6 is always 32-bit; in VBA the Office must be 32-bit (a 64-bit Office cannot
' load the DLL, error 193 "not a valid Win32 application" as run-time error 48).
' Declare always uses stdcall, the DLL's convention.
' Texts: a ByVal String goes out in the system's ANSI code page, right only on a Windows whose
' code page is 936; here the texts go as GBK bytes (StrConv with locale 2052, simplified
' Chinese) in a Byte array that ends in a zero byte, passed by its first element.
' The DLL is loaded by its full path first (LoadLibrary); the Declare statements below then
' find that module by name. The driver reads DeviceDriverConf.ini beside the DLL.
Option Explicit

Private Declare Function LoadLibraryA Lib "kernel32" (ByVal lpLibFileName As String) As Long
Private Declare Function OpenDevice Lib "DeviceDriver.dll" (ByVal iPort As Long, ByVal unused As Long) As Long
Private Declare Function CloseDevice Lib "DeviceDriver.dll" (ByVal unused As Long) As Long
Private Declare Function GetDeviceStatus Lib "DeviceDriver.dll" (ByVal iAddr As Long, ByVal unused As Long) As Long
Private Declare Function ShowCallInfo Lib "DeviceDriver.dll" (ByVal iAddr As Long, ByRef pNumber As Byte, ByRef ppWinId As Byte, ByRef pStyle As Byte, ByVal unused As Long) As Long

Public Const DD_RESULT_OK As Long = 0
Public Const DD_RESULT_FAILED As Long = 402004
Public Const DD_RESULT_BAD_ADDRESS As Long = 402006
Public Const DD_MAX_TICKET_BYTES As Long = 9
Public Const DD_MAX_WINDOW_BYTES As Long = 9
Public Const DD_MAX_SCREEN As Long = 12

' Loads the library by its full path. False when it cannot be loaded.
Public Function DDLoad(ByVal Path As String) As Boolean
    DDLoad = (LoadLibraryA(Path) <> 0)
End Function

' GBK bytes of a text and a terminating zero byte.
Public Function DDGbk(ByVal Text As String) As Byte()
    Dim b() As Byte
    b = StrConv(Text & vbNullChar, vbFromUnicode, 2052)
    DDGbk = b
End Function

Public Function DDMeaning(ByVal Code As Long) As String
    Select Case Code
        Case 0: DDMeaning = "OK"
        Case 402004: DDMeaning = "FAILED: not shown or not answered within 5 s, or refused at once (ticket or window over 9 bytes, screen 0 or below, text too long); it may still have been shown: see the log"
        Case 402006: DDMeaning = "BAD SCREEN: the screen number is above 12"
        Case -1: DDMeaning = "NO SOCKETS: the socket library did not start"
        Case -2: DDMeaning = "NO SERVER: nothing listens on 127.0.0.1:2011 (during a takeover, passes within seconds)"
        Case -3: DDMeaning = "SEND FAILED: the request could not be sent"
        Case -4: DDMeaning = "NO REPLY: no answer within 6 s (is another program holding port 2011?)"
        Case -5: DDMeaning = "REPLY CUT: the reply ended early"
        Case Else: DDMeaning = "unknown result"
    End Select
End Function

' Sample: shows ticket A001 called to window 三号窗口 ("window three") on screen 1, asks
' screen 1 for its status, and prints each result with its meaning (Debug.Print: the
' Immediate window). A call blocks up to 5 s.
Public Sub DeviceDriverSample()
    Dim ticket() As Byte, win() As Byte, style() As Byte, r As Long
    If Not DDLoad("C:\QueueSystem\DeviceDriver.dll") Then
        Debug.Print "cannot load DeviceDriver.dll (a 64-bit Office cannot)"
        Exit Sub
    End If
    ticket = DDGbk("A001")
    ' 三号窗口 written with ChrW, since the VB editor keeps source text in the ANSI code page.
    win = DDGbk(ChrW(&H4E09) & ChrW(&H53F7) & ChrW(&H7A97) & ChrW(&H53E3))
    style = DDGbk("")
    r = OpenDevice(1, 0): Debug.Print "OpenDevice: " & r & " " & DDMeaning(r)
    r = ShowCallInfo(1, ticket(0), win(0), style(0), 0): Debug.Print "ShowCallInfo: " & r & " " & DDMeaning(r)
    r = GetDeviceStatus(1, 0): Debug.Print "GetDeviceStatus: " & r & " " & DDMeaning(r)
    r = CloseDevice(0): Debug.Print "CloseDevice: " & r & " " & DDMeaning(r)
End Sub
