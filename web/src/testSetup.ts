// Animations run instantly in the unit tests: the fake DOM only pretends to animate. Waits
// allow for a busy machine.
import { configure } from "@testing-library/react";
import { MotionGlobalConfig } from "motion/react";

MotionGlobalConfig.skipAnimations = true;
configure({ asyncUtilTimeout: 5000 });
