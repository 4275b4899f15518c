// The screen reader's flow again in the dark appearance: the same texts are spoken, and every
// screen it checks passes the accessibility check there too.
process.env.KB_E2E_APPEARANCE = "dark";
await import("../screen-reader.test.mjs");
