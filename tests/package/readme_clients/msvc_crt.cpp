// msvc_crt - a stand-in for the little of Microsoft's C run-time (libcmt.lib)
// that msvc_app needs, as this machine has none: the console entry point
// that lld-link's /subsystem:console looks for, and the /GS cookie and its
// check. Built with /GS- /Zl, so that it needs no run-time itself.
extern "C" int main();
extern "C" __declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

extern "C" unsigned int __security_cookie = 0xBB40E64E;

extern "C" void __fastcall __security_check_cookie(unsigned int cookie) {
    if (cookie != __security_cookie) ExitProcess(0xC0000409);  // as /GS's failure ends a program
}

extern "C" void mainCRTStartup() { ExitProcess(static_cast<unsigned int>(main())); }

#pragma comment(lib, "kernel32")
