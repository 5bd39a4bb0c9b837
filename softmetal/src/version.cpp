namespace softmetal {
// Version of the kernel-side headers and the launcher ABI; part of every shader-cache key.
extern const char kernel_abi_version[] = "5";
}
