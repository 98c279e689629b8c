var leg = new CallLeg();
leg.log("hello from a script");
leg.log("cause without a leg: " + leg.cause);
