// Heap settings for a process that converts files.
#pragma once

namespace conversion {

// Every file's pixel buffers and encoded bytes are tens of megabytes. Served by mmap each
// time they come back from the kernel as fresh pages, and a 4 KiB page fault costs about
// 20 microseconds on a virtual machine: some 100 ms for the first touch of a 6-megapixel
// image and its encoded file. So freed blocks of up to 32 MiB stay in the heap for the
// next file, the threads share that heap and, under a memory limit of at least the
// default, one more arena (two locks for the jobs to take turns on); the heap is grown
// once at the start, and it and that arena sit on ranges that ask the kernel for huge
// pages, which it faults in 2 MiB at a time.
// What the heap keeps is outside the memory budget, so it is an eighth of the memory limit
// at most (the room grown at the start; freed memory beyond twice that goes back). Call
// once at start, after the memory limit is set and before any thread.
void KeepLargeBuffersInTheHeap();

}  // namespace conversion
