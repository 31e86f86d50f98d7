/* A Windows serial program as users run them under Wine: opens the port
   named by its argument, sets 9600 8N1, writes a line and reads it back.
   Exit status 0 when the echo matches. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
    char name[64];
    snprintf(name, sizeof name, "\\\\.\\%s", argc > 1 ? argv[1] : "COM7");
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        printf("CreateFile %s: error %lu\n", name, GetLastError());
        return 1;
    }
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        printf("GetCommState: error %lu\n", GetLastError());
        return 1;
    }
    dcb.BaudRate = CBR_9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    if (!SetCommState(h, &dcb)) {
        printf("SetCommState: error %lu\n", GetLastError());
        return 1;
    }
    COMMTIMEOUTS t;
    memset(&t, 0, sizeof t);
    t.ReadTotalTimeoutConstant = 500;
    SetCommTimeouts(h, &t);
    const char msg[] = "hello from win32";
    DWORD n = 0;
    if (!WriteFile(h, msg, sizeof msg - 1, &n, NULL) || n != sizeof msg - 1) {
        printf("WriteFile: error %lu\n", GetLastError());
        return 1;
    }
    char got[sizeof msg] = {0};
    DWORD have = 0;
    for (int i = 0; i < 60 && have < sizeof msg - 1; ++i) {  /* 30 s at most */
        DWORD r = 0;
        if (!ReadFile(h, got + have, sizeof msg - 1 - have, &r, NULL)) {
            printf("ReadFile: error %lu\n", GetLastError());
            return 1;
        }
        have += r;
    }
    printf("echo: %s\n", got);
    CloseHandle(h);
    return strcmp(got, msg) == 0 ? 0 : 2;
}
