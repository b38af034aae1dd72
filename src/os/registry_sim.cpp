// STUB: filled in by the Windows-layer work.
