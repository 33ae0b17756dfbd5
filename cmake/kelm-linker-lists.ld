/* The component-framework client's linker lists: seven sections, 4-byte aligned, together after
 * the initialised data and in this order, with the bounds of the three error lists. Augments the
 * default linker script (INSERT). */
SECTIONS
{
  .kelm_GetCompIndex : ALIGN(4) { KEEP(*(.kelm_GetCompIndex)) }
  .kelm_GetCompReg : ALIGN(4) { KEEP(*(.kelm_GetCompReg)) }
  .kelm_GetTypeBlobs : ALIGN(4) { KEEP(*(.kelm_GetTypeBlobs)) }
  .kelm_GetErrorIndex : ALIGN(4)
  {
    HIDDEN(__kelm_GetErrorIndex_start = .);
    KEEP(*(.kelm_GetErrorIndex))
    HIDDEN(__kelm_GetErrorIndex_end = .);
  }
  .kelm_GetErrDesc : ALIGN(4)
  {
    HIDDEN(__kelm_GetErrDesc_start = .);
    KEEP(*(.kelm_GetErrDesc))
    HIDDEN(__kelm_GetErrDesc_end = .);
  }
  .kelm_GetErrHandlers : ALIGN(4)
  {
    HIDDEN(__kelm_GetErrHandlers_start = .);
    KEEP(*(.kelm_GetErrHandlers))
    HIDDEN(__kelm_GetErrHandlers_end = .);
  }
  .kelm_GetTestList : ALIGN(4) { KEEP(*(.kelm_GetTestList)) }
}
INSERT AFTER .data;
