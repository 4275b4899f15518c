// The update offer again in the dark appearance: every screen and sheet it checks passes the
// accessibility check there too.
process.env.KB_E2E_APPEARANCE = "dark";
await import("../update-offer.test.mjs");
