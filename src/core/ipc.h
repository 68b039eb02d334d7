// Child programs: ipcCreate starts every program the server runs, with a
// two-way channel on its descriptors 0 and 1 and the cache log on 2.
#ifndef QUARN_IPC_H
#define QUARN_IPC_H

enum ipc_channel_kind {
    IPC_NONE = 0,
    IPC_TCP_PAIR = 1,  // a connected stream socket pair
    IPC_UDP_PAIR = 2,  // a connected datagram socket pair
    IPC_PIPE_PAIR = 3, // two pipes
};

// Starts prog with args (a NULL-terminated vector, path search). Returns
// the child's pid with the parent's ends of the channel in *rfd and *wfd
// (equal for the socket kinds; either pointer may be none), non-blocking,
// entered in fd_table described by name and flagged ipc. On any failure
// returns -1 with both outputs -1 and every descriptor of the attempt
// closed. Blocks until the forked child has proved the channel (bounded).
// The caller owns the returned descriptors and stops the child by closing
// them with comm_close.
int ipcCreate(int type, const char *prog, const char *const args[], const char *name, int *rfd, int *wfd);
// comm_close of each descriptor >= 0, a pair's second only when it differs
// from the first. Returns -1.
int ipcCloseFds(int prfd, int pwfd, int crfd, int cwfd);

// Longest wait, in milliseconds, for a new child's hello.
extern int ipcHelloTimeoutMsec;

#endif
