// In a plain browser the client settings ("get_client_setting" and
// "set_client_setting") live in this in-memory map for the life of the page.
export const memorySettings = new Map<string, unknown>()
