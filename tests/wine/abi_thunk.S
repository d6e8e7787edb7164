/* i686 helpers for the Wine host: a checked call into the plug-in and host
 * services that behave like real stdcall code would (clobbering EAX, ECX and
 * EDX). The test runs on one thread, so the thunk keeps its state in statics. */

        .data
        .balign 4
saved_esp:      .long 0
saved_fn:       .long 0
saved_report:   .long 0
call_esp:       .long 0
after_esp:      .long 0
after_eax:      .long 0
after_ebx:      .long 0
after_esi:      .long 0
after_edi:      .long 0
after_ebp:      .long 0

        .text
/* void __cdecl CallChecked(const void* fn, const uint32_t* args, uint32_t argCount,
 *                          uint32_t misalign, CallReport* report)
 * Pushes args[0..argCount-1] (args[0] last, as the first argument) so that ESP
 * is misalign (mod 16) at the call instruction, loads EBX, ESI, EDI and EBP
 * with canaries, calls fn and records EAX, the callee-saved registers and how
 * many bytes of arguments the callee removed. */
        .globl _CallChecked
_CallChecked:
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        movl %esp, saved_esp
        movl 20(%esp), %eax
        movl %eax, saved_fn
        movl 36(%esp), %eax
        movl %eax, saved_report
        movl 24(%esp), %esi
        movl 28(%esp), %ecx
        movl 32(%esp), %edx
        andl $-16, %esp
        leal -256(%esp,%edx), %eax      /* ESP wanted at the call */
        movl %eax, call_esp
        leal (%eax,%ecx,4), %esp
1:      testl %ecx, %ecx
        jz 2f
        pushl -4(%esi,%ecx,4)
        decl %ecx
        jmp 1b
2:      movl $0xB0B1B2B3, %ebx
        movl $0x51525354, %esi
        movl $0xD0D1D2D3, %edi
        movl $0xE0E1E2E3, %ebp
        call *saved_fn
        movl %esp, after_esp
        movl %eax, after_eax
        movl %ebx, after_ebx
        movl %esi, after_esi
        movl %edi, after_edi
        movl %ebp, after_ebp
        movl saved_esp, %esp
        movl saved_report, %ecx
        movl after_eax, %eax
        movl %eax, 0(%ecx)
        movl after_esp, %eax
        subl call_esp, %eax
        movl %eax, 4(%ecx)
        movl after_ebx, %eax
        movl %eax, 8(%ecx)
        movl after_esi, %eax
        movl %eax, 12(%ecx)
        movl after_edi, %eax
        movl %eax, 16(%ecx)
        movl after_ebp, %eax
        movl %eax, 20(%ecx)
        movl call_esp, %eax
        movl %eax, 24(%ecx)
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret

/* Host services. Each forwards its arguments to a C++ implementation, then
 * leaves garbage in ECX and EDX as any stdcall function may. The read
 * service's implementation puts garbage above the 16-bit status itself. */
        .macro STDCALL_SERVICE name, bytes, impl
        .globl _\name
_\name:
        .rept \bytes / 4
        pushl \bytes(%esp)
        .endr
        call _\impl
        movl $0x0C0FFEE0, %ecx
        movl $0xDEADBEEF, %edx
        ret $\bytes
        .endm

        STDCALL_SERVICE ReadDataService@12, 12, ReadDataImpl@12
        STDCALL_SERVICE WriteDataService@12, 12, WriteDataImpl@12
        STDCALL_SERVICE ProgressService@8, 8, ProgressImpl@8
        STDCALL_SERVICE StatusTextService@8, 8, StatusTextImpl@8

/* finish is caller-cleaned: plain ret. */
        .globl _FinishService
_FinishService:
        pushl 4(%esp)
        call _FinishImpl
        addl $4, %esp
        movl $0x0C0FFEE0, %ecx
        movl $0xDEADBEEF, %edx
        ret
