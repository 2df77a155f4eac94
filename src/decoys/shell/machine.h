#pragma once

#include <string_view>

// What the emulated shell shows of the machine, per persona: each text as that release
// prints it on a small stock server (two cores, 2 GiB). The host name comes from the
// persona; "%h" in a text stands for it.
namespace vantrel::decoys::shell {

struct ShellMachine {
    std::string_view kernel_release; // uname -r
    std::string_view kernel_version; // uname -v
    std::string_view machine;        // uname -m
    std::string_view motd;           // after a login, before the first prompt
    std::string_view os_release;     // /etc/os-release
    std::string_view issue;          // /etc/issue
    std::string_view passwd;         // /etc/passwd
    std::string_view group;          // /etc/group
    std::string_view cpuinfo;        // /proc/cpuinfo
    std::string_view meminfo;        // /proc/meminfo
    std::string_view proc_version;   // /proc/version
    std::string_view free;           // free
    std::string_view free_mega;      // free -m
    std::string_view free_human;     // free -h
    std::string_view ps;             // ps (root's shell and ps itself)
    std::string_view ps_all;         // ps aux / ps -ef
    std::string_view busybox;        // busybox with no applet
    std::string_view curl_refused;   // curl's text for a refused connection; %a address, %p port
    int processors;                  // nproc
};

const ShellMachine& shell_debian_12();
const ShellMachine& shell_ubuntu_20_04();

} // namespace vantrel::decoys::shell
