// SPDX-License-Identifier: Apache-2.0
package com.vexa.communication.messages;

import org.junit.runner.Description;
import org.junit.runner.JUnitCore;
import org.junit.runner.Result;
import org.junit.runner.notification.Failure;
import org.junit.runner.notification.RunListener;

/**
 * Runs the given JUnit classes for CTest. Unlike JUnit's own console runner it names every test
 * skipped by an assumption, with the reason, and ends with a line that CTest's skip pattern
 * recognises when something was skipped and nothing failed, so a missing corpus or locale shows
 * up as a skipped entry instead of a silent pass.
 */
public final class KorvelTestMain {
  private KorvelTestMain() {}

  public static void main(String[] args) throws ClassNotFoundException {
    Class<?>[] classes = new Class<?>[args.length];
    for (int i = 0; i < args.length; i++) classes[i] = Class.forName(args[i]);

    final int[] skipped = {0};
    JUnitCore core = new JUnitCore();
    core.addListener(new RunListener() {
      @Override
      public void testFailure(Failure failure) {
        System.out.println("FAILED " + failure.getTestHeader() + ": " + failure.getMessage());
        System.out.println(failure.getTrace());
      }

      @Override
      public void testAssumptionFailure(Failure failure) {
        skipped[0]++;
        System.out.println("skipped " + failure.getTestHeader() + ": " + failure.getMessage());
      }

      @Override
      public void testIgnored(Description description) {
        skipped[0]++;
        System.out.println("skipped " + description.getDisplayName() + ": ignored");
      }
    });
    Result result = core.run(classes);
    int ran = result.getRunCount() - result.getAssumptionFailureCount();
    System.out.println(ran + " tests ran, " + result.getFailureCount() + " failed, " + skipped[0]
        + " skipped");
    if (result.getFailureCount() == 0 && skipped[0] > 0) {
      System.out.println("KORVEL_TESTS_SKIPPED");
    }
    System.exit(result.wasSuccessful() ? 0 : 1);
  }
}
