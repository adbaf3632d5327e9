/* The exception tables after the unwind tables, away from the read-only data
   that runs with the code: neither is read unless something throws. */
SECTIONS { .gcc_except_table : { *(.gcc_except_table .gcc_except_table.*) } } INSERT AFTER .eh_frame;
